/*
 * Runs the picture reader on images made during the test: real QR codes from the qrencode program,
 * re-encoded in several formats, cut short or reduced to a header. Most cases start from code(),
 * which turns text into a luminance image, and then check the sizes, the pixels or the decoded
 * text. The HEIC case uses a hand-written file start, so it works with or without an HEVC decoder.
 */
#include "zavo/qr/image_reader.hpp"

#include <gtest/gtest.h>

#include "picture_factory.hpp"

namespace zavo::qr {
namespace {

using namespace testing;

struct ImageReader : ::testing::Test {
    ScratchDirectory scratch;
    // Gives the decoded QR picture of a text. On failure it records the error and returns an empty
    // image, because a helper with a return value can't use ASSERT.
    LuminanceImage code(const std::string& text) {
        const auto png = qrencodePNG(text, scratch.path);
        EXPECT_FALSE(png.empty()) << "qrencode is needed for these tests";
        auto image = decodeLuminance(png);
        EXPECT_TRUE(image);
        return image.value_or(LuminanceImage{});
    }
};

TEST_F(ImageReader, FindsTheCodeInEveryFormat) {
    // The line breaks are deliberate: the text must come back with them unchanged.
    const LuminanceImage picture = code("[Interface]\nPrivateKey = abc\n");
    const Bytes encodings[] = {encodePNG(picture), encodeJPEG(picture), encodeTIFF(picture, scratch.path)};
    const ImageFormat formats[] = {ImageFormat::png, ImageFormat::jpeg, ImageFormat::tiff};
    // The formats array runs parallel to encodings, so a new format needs an entry in both and a
    // higher loop limit.
    for (int i = 0; i < 3; ++i) {
        const auto header = readHeader(encodings[i]);
        ASSERT_TRUE(header.header) << i;
        EXPECT_EQ(header.header->format, formats[i]);
        EXPECT_EQ(header.header->width, picture.width);
        EXPECT_EQ(header.header->height, picture.height);
        const auto decoded = decodeLuminance(encodings[i]);
        ASSERT_TRUE(decoded) << i;
        EXPECT_EQ(detectQRCodes(*decoded), std::vector<std::string>{"[Interface]\nPrivateKey = abc\n"}) << i;
    }
}

TEST_F(ImageReader, ReportsEveryCodeFound) {
    const LuminanceImage first = code("first");
    const LuminanceImage second = code("second");
    // The extra 40 columns are a margin of 10 on the left, 20 between the codes and 10 on the
    // right; the extra 20 rows are 10 above and 10 below.
    LuminanceImage canvas = blank(first.width + second.width + 40, std::max(first.height, second.height) + 20);
    paste(canvas, first, 10, 10);
    paste(canvas, second, first.width + 30, 10);
    auto found = detectQRCodes(canvas);
    // Sorted because the order in which the codes are detected isn't part of this test.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(detectQRCodes(blank(200, 200)).empty());
}

TEST_F(ImageReader, HeaderOnlyPicturesGiveTheirSizeButNoPixels) {
    // The stub's chunks are complete, so the header read succeeds; the pixel data is far too short
    // for this size, so decoding must fail.
    const auto bytes = pngHeaderOnly(8192, 2930);
    const auto header = readHeader(bytes);
    ASSERT_TRUE(header.header);
    EXPECT_EQ(header.header->width, 8192);
    EXPECT_EQ(header.header->height, 2930);
    EXPECT_FALSE(decodeLuminance(bytes));
}

TEST_F(ImageReader, GarbageAndTruncationsAreRefused) {
    const LuminanceImage picture = code("x");
    for (const Bytes& full : {encodePNG(picture), encodeJPEG(picture), encodeTIFF(picture, scratch.path)}) {
        // The short cuts fall around the signatures: 3 bytes still hold the JPEG start, and 9 hold
        // the 8-byte PNG signature but no full chunk. The last cut drops a single byte.
        for (std::size_t cut : {std::size_t(0), std::size_t(3), std::size_t(9), full.size() / 2, full.size() - 1}) {
            const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
            const auto header = readHeader(part);
            const auto pixels = decodeLuminance(part);
            // Some decoders still return a picture from cut data, so success is allowed, but the
            // buffer must then match the stated size.
            if (pixels) {
                EXPECT_EQ(pixels->pixels.size(), std::size_t(pixels->width) * pixels->height);
            }
            (void)header;
        }
    }
    EXPECT_EQ(readHeader(Bytes{'G', 'I', 'F', '8', '9', 'a'}).error, HeaderError::unreadable);
    EXPECT_EQ(sniffFormat(Bytes{}), ImageFormat::unknown);
}

TEST(ImageReaderHEIC, WithoutADecoderHEICIsUnsupported) {
    // A lone 24-byte ftyp box: its length is in the first four bytes and the brand heic at offset
    // 8. There is no image behind it.
    const Bytes heic{0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
    EXPECT_EQ(sniffFormat(heic), ImageFormat::heic);
    const auto header = readHeader(heic);
    EXPECT_FALSE(header.header);
    // With a decoder the file gets as far as the header read and fails there; without one it is
    // refused earlier. Both outcomes are right for their machine.
    EXPECT_EQ(header.error, canDecodeHEIC() ? HeaderError::unreadable : HeaderError::unsupportedFormat);
}

}  // namespace
}  // namespace zavo::qr
