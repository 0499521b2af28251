/*
 * Checks how a profile's text is obtained from a file, a picture with a QR code, a stream or the
 * clipboard, and which error each refusal gives. Inputs are generated on the spot, with files kept
 * in the fixture's scratch directory, and results are compared whole, as either the text or an
 * error. The same fault can give different errors depending on the entry point, so an expectation
 * cannot be carried over from one to another.
 */
#include "zavo/app/profile_importer.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "../../../platform/qr/tests/picture_factory.hpp"

namespace zavo::app {
namespace {

using namespace qr::testing;
using Error = ProfileImportIOError;
namespace PI = ProfileImporter;

// GoogleTest builds a new fixture for each test, so files written by one test do not rely on
// another's ScratchDirectory object.
struct ProfileImporterTest : ::testing::Test {
    ScratchDirectory scratch;
    std::filesystem::path write(const std::string& name, const Bytes& bytes) {
        const auto path = scratch.path / name;
        writeAll(path, bytes);
        return path;
    }
    // Copies the characters as raw bytes, so CRLF line ends and invalid UTF-8 are handed on
    // unchanged.
    std::filesystem::path writeText(const std::string& name, const std::string& text) {
        return write(name, Bytes(text.begin(), text.end()));
    }
    Bytes qrPNG(const std::string& text) { return qrencodePNG(text, scratch.path); }
};

// Wraps the code in a Result so that both sides of EXPECT_EQ have the same type.
PI::Result error(Error e) { return e; }

TEST_F(ProfileImporterTest, TextFileSizeRules) {
    EXPECT_EQ(PI::readFile(writeText("empty.conf", "")), error(Error::sizeLimit));
    // 524'288 bytes (512 * 1024) is the longest text accepted. One byte more is invalidFile, while
    // 12'582'913, one over 12 * 1024 * 1024, is sizeLimit, as is an empty file.
    EXPECT_EQ(PI::readFile(writeText("max.conf", std::string(524'288, 'a'))), PI::Result(std::string(524'288, 'a')));
    EXPECT_EQ(PI::readFile(writeText("over.conf", std::string(524'289, 'a'))), error(Error::invalidFile));
    EXPECT_EQ(PI::readFile(writeText("huge.conf", std::string(12'582'913, 'a'))), error(Error::sizeLimit));
    EXPECT_EQ(PI::readFile(writeText("bad.txt", "\xff\xfe text")), error(Error::invalidFile));
    EXPECT_EQ(PI::readFile(scratch.path / "missing.conf"), error(Error::invalidFile));
    EXPECT_EQ(PI::readFile(scratch.path), error(Error::sizeLimit));  // a directory has no file size
    // The text comes back byte for byte: line ends are not normalised and comment lines are kept.
    EXPECT_EQ(PI::readFile(writeText("crlf.conf", "[Interface]\r\n# c\r\n")), PI::Result("[Interface]\r\n# c\r\n"));
}

TEST_F(ProfileImporterTest, ExtensionDecidesBetweenTextAndPicture) {
    const Bytes png = qrPNG("payload");
    // Without a generated picture the checks below would fail for a reason unrelated to
    // extensions.
    ASSERT_FALSE(png.empty());
    EXPECT_EQ(PI::readFile(write("code.PNG", png)), PI::Result("payload"));
    EXPECT_EQ(PI::readFile(write("code.png", png)), PI::Result("payload"));
    // Not a picture extension: the bytes must be text, and PNG bytes are not UTF-8.
    EXPECT_EQ(PI::readFile(write("code.gif", png)), error(Error::invalidFile));
    EXPECT_EQ(PI::readFile(write("code.tif", png)), error(Error::invalidFile));
    EXPECT_EQ(PI::readFile(write("code", png)), error(Error::invalidFile));
    // A picture extension on text: no picture header at all.
    EXPECT_EQ(PI::readFile(writeText("notes.jpg", "hello")), error(Error::sizeLimit));
    // The function takes a file name and ignores case. A bare "png" has no extension, and "tif" is
    // refused although "tiff" is accepted.
    for (const char* name : {"a.png", "a.JPG", "a.jpeg", "a.Heic", "a.tiff"}) EXPECT_TRUE(PI::isPictureExtension(name));
    for (const char* name : {"a.conf", "a.txt", "a", "a.gif", "a.tif", "png"}) EXPECT_FALSE(PI::isPictureExtension(name));
}

TEST_F(ProfileImporterTest, OneCodeNoneTwoAndOversized) {
    const auto first = qr::decodeLuminance(qrPNG("first"));
    const auto second = qr::decodeLuminance(qrPNG("second"));
    ASSERT_TRUE(first && second);
    // Leaves 10 pixels at the edges and 20 between the codes, hence the 40 and the second offset
    // of width + 30. The height comes from the first picture, so the second may be at most 10
    // pixels taller.
    qr::LuminanceImage two = blank(first->width + second->width + 40, first->height + 20);
    paste(two, *first, 10, 10);
    paste(two, *second, first->width + 30, 10);
    qr::LuminanceImage same = blank(first->width * 2 + 40, first->height + 20);
    paste(same, *first, 10, 10);
    paste(same, *first, first->width + 30, 10);

    EXPECT_EQ(PI::decodeQR(encodePNG(*first)), PI::Result("first"));
    EXPECT_EQ(PI::decodeQR(encodeJPEG(*first)), PI::Result("first"));
    EXPECT_EQ(PI::decodeQR(encodeTIFF(*first, scratch.path)), PI::Result("first"));
    EXPECT_EQ(PI::decodeQR(encodePNG(blank(64, 64))), error(Error::missingQRCode));
    EXPECT_EQ(PI::decodeQR(encodePNG(two)), error(Error::ambiguousQRCode));
    // Two codes with equal text are still ambiguous: the number of codes counts, not the number of
    // different texts.
    EXPECT_EQ(PI::decodeQR(encodePNG(same)), error(Error::ambiguousQRCode));

    // Size rules from the header alone: the stub pixels are never decoded
    // when the size is refused, and fail to decode when it is accepted.
    EXPECT_EQ(PI::decodeQR(pngHeaderOnly(8192, 2930)), error(Error::sizeLimit));
    // The side limit works by itself: 8193 x 1 has a tiny area but is refused, in either
    // orientation.
    EXPECT_EQ(PI::decodeQR(pngHeaderOnly(8193, 1)), error(Error::sizeLimit));
    EXPECT_EQ(PI::decodeQR(pngHeaderOnly(1, 8193)), error(Error::sizeLimit));
    // Exactly 24'000'000 pixels is accepted, while 8192 x 2930 above makes 24'002'560 and is
    // refused. Here invalidFile shows that the size passed and decoding then failed.
    EXPECT_EQ(PI::decodeQR(pngHeaderOnly(8000, 3000)), error(Error::invalidFile));
    EXPECT_EQ(PI::decodeQR(pngHeaderOnly(8192, 1)), error(Error::invalidFile));
    // Bytes without a header give no dimensions, which counts as a size failure and not as an
    // invalid file.
    EXPECT_EQ(PI::decodeQR(Bytes{1, 2, 3}), error(Error::sizeLimit));
}

TEST_F(ProfileImporterTest, BrokenHEICFailsWhetherOrNotItCanBeDecoded) {
    // Without a decoder on the machine a HEIC picture is an invalid file;
    // with one, a picture without a readable header fails the size rule.
    const Bytes heic{0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
    // The bytes are one complete 24-byte ftyp box with nothing after it, so they announce HEIC but
    // hold no image.
    EXPECT_EQ(PI::readFile(write("photo.heic", heic)),
              error(qr::canDecodeHEIC() ? Error::sizeLimit : Error::invalidFile));
}

TEST_F(ProfileImporterTest, StandardInputLimits) {
    auto read = [](const std::string& text) {
        std::istringstream in(text);
        return PI::readStream(in);
    };
    EXPECT_EQ(read(std::string(524'288, 'a')), PI::Result(std::string(524'288, 'a')));
    // The errors are the reverse of readFile's: one byte too many is sizeLimit here, and empty
    // input is invalidFile.
    EXPECT_EQ(read(std::string(524'289, 'a')), error(Error::sizeLimit));
    EXPECT_EQ(read(""), error(Error::invalidFile));
    // An overlong encoding of NUL. Neither byte is zero, so the literal reaches the stream whole.
    EXPECT_EQ(read("\xc0\x80"), error(Error::invalidFile));
}

TEST_F(ProfileImporterTest, ClipboardPrefersNonEmptyText) {
    const Bytes png = qrPNG("from picture");
    EXPECT_EQ(PI::readClipboard({std::string("text"), png, std::nullopt}), PI::Result("text"));
    // Empty text counts as absent, so the picture is read instead.
    EXPECT_EQ(PI::readClipboard({std::string(), png, std::nullopt}), PI::Result("from picture"));
    EXPECT_EQ(PI::readClipboard({std::nullopt, std::nullopt, std::nullopt}), error(Error::invalidFile));
    EXPECT_EQ(PI::readClipboard({std::string(524'289, 'a'), std::nullopt, std::nullopt}), error(Error::sizeLimit));
    // An oversized picture is invalidFile here, although a file of the same length gives
    // sizeLimit.
    EXPECT_EQ(PI::readClipboard({std::nullopt, Bytes(12'582'913, 0), std::nullopt}), error(Error::invalidFile));
}

// The refused cases are, in order, an overlong slash, the surrogate U+D800, U+110000 just past the
// last code point, a sequence cut short and a lone continuation byte.
TEST(UTF8, Validation) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {{"plain", true},          {"Привет", true},        {"\xe2\x82\xac", true},
                 {"\xf0\x9f\x98\x80", true}, {"\xc0\xaf", false},     {"\xed\xa0\x80", false},
                 {"\xf4\x90\x80\x80", false}, {"\xe2\x82", false},    {"\x80", false}};
    for (const auto& c : cases) EXPECT_EQ(PI::isValidUTF8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace zavo::app
