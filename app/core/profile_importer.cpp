/*
 * Reads a VPN profile as text from a file, the clipboard or a stream, decoding it from a QR code
 * when the source is a picture. Each route checks sizes before doing the costly part and answers
 * with either the text or a ProfileImportIOError. The overloads that take an executor run the
 * synchronous ones on a separate thread and post the answer back. Whether the text is a usable
 * profile is not checked here.
 */
#include "zavo/app/profile_importer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "zavo/qr/image_reader.hpp"

namespace zavo::app {

std::string_view describe(ProfileImportIOError error) {
    switch (error) {
    case ProfileImportIOError::invalidFile: return "invalidFile";
    case ProfileImportIOError::sizeLimit: return "sizeLimit";
    case ProfileImportIOError::missingQRCode: return "missingQRCode";
    case ProfileImportIOError::ambiguousQRCode: return "ambiguousQRCode";
    }
    return "";
}

namespace ProfileImporter {

namespace {

// Closes the descriptor on every return path of readFile; a negative value from a failed open is
// left alone.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Text that is too long and text that is not UTF-8 end in the same error here, while readStream
// reports excess length as sizeLimit.
Result textOf(std::string bytes) {
    if (bytes.size() > maximumTextBytes || !isValidUTF8(bytes)) return ProfileImportIOError::invalidFile;
    return bytes;
}

}  // namespace

// Judges by the name alone, ignoring case: "code.PNG" gives ".PNG", then "png", and is a picture.
// A name without an extension is treated as text.
bool isPictureExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (extension.empty()) return false;
    extension.erase(0, 1);
    // The unsigned char parameter matters: tolower is undefined for negative values, which plain
    // char can produce for non-ASCII bytes.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "heic" ||
           extension == "tiff";
}

// Decodes each sequence to its scalar value, since the bit pattern of the bytes alone does not
// prove validity. For C3 A9 the lead byte gives 3 and the next adds 0x29, making 0xE9, which is
// accepted. C0 80 has the right pattern but decodes to 0, below the two-byte minimum of 0x80, and
// is refused.
bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    while (i < text.size()) {
        const unsigned c = s[i];
        std::size_t length = 0;
        std::uint32_t scalar = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            length = 2;
            scalar = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3;
            scalar = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4;
            scalar = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            scalar = (scalar << 6) | (s[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        if ((length == 2 && scalar < 0x80) || (length == 3 && scalar < 0x800) || (length == 4 && scalar < 0x10000) ||
            (scalar >= 0xd800 && scalar <= 0xdfff) || scalar > 0x10ffff)
            return false;
        i += length;
    }
    return true;
}

// Reads the dimensions from the header first, so a small file that claims a huge picture is turned
// away before its pixels are decoded. Exactly one QR code is required, because with several there
// is no telling which one holds the profile.
Result decodeQR(std::span<const std::uint8_t> bytes) {
    const auto header = qr::readHeader(bytes);
    if (header.error == qr::HeaderError::unsupportedFormat) return ProfileImportIOError::invalidFile;
    if (!header.header) return ProfileImportIOError::sizeLimit;
    const auto width = header.header->width, height = header.header->height;
    // The sides are checked before the product, so the multiplication only sees values within the
    // side limit.
    if (width < 1 || height < 1 || width > maximumPictureSide || height > maximumPictureSide ||
        width * height > maximumPictureArea)
        return ProfileImportIOError::sizeLimit;
    const auto image = qr::decodeLuminance(bytes);
    if (!image) return ProfileImportIOError::invalidFile;
    auto payloads = qr::detectQRCodes(*image);
    if (payloads.empty()) return ProfileImportIOError::missingQRCode;
    if (payloads.size() > 1) return ProfileImportIOError::ambiguousQRCode;
    return std::move(payloads.front());
}

Result readFile(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a named pipe that has no writer would block here; with it the
    // open returns and the regular-file check below refuses the pipe.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return ProfileImportIOError::invalidFile;
    // The size is taken from the open descriptor, not the path, so it belongs to the same file
    // that is read even if the path is replaced meanwhile. An empty file ends in sizeLimit, like
    // one that is too large.
    struct stat info {};
    // Only regular files have a meaningful size; anything else reads as 0.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        static_cast<std::uint64_t>(info.st_size) > maximumFileBytes)
        return ProfileImportIOError::sizeLimit;
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    // One read may return fewer bytes than asked for, so reading goes on until the buffer is full
    // or the file ends. The buffer keeps the size measured above, so bytes appended later are not
    // picked up.
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // A file that shrank while we read it is read as far as it goes.
    bytes.resize(filled);
    if (isPictureExtension(path)) {
        return decodeQR(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    return textOf(std::move(bytes));
}

namespace {

// Picture decoding can take a while: off the main thread, answer on it.
void onWorker(MainExecutor& executor, std::function<Result()> work, std::function<void(Result)> done) {
    // The thread is detached and holds the executor by reference, so the executor must outlive the
    // work. The lambdas are mutable so that the result and the callback can be moved out of them.
    std::thread([&executor, work = std::move(work), done = std::move(done)]() mutable {
        Result result = work();
        executor.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    }).detach();
}

}  // namespace

void readFile(MainExecutor& executor, std::filesystem::path path, std::function<void(Result)> done) {
    // The path is owned by the lambda because the caller has returned by the time the thread uses
    // it.
    onWorker(executor, [path = std::move(path)] { return readFile(path); }, std::move(done));
}

void readClipboard(MainExecutor& executor, ClipboardContents contents, std::function<void(Result)> done) {
    onWorker(executor, [contents = std::move(contents)] { return readClipboard(contents); }, std::move(done));
}

Result readStream(std::istream& input) {
    std::string bytes;
    char buffer[16384];
    while (input) {
        input.read(buffer, sizeof buffer);
        // The last read usually comes up short and puts the stream in a failed state, yet its
        // bytes count, so gcount decides how much to append. If the limit allows, 20000 bytes
        // arrive as 16384 and then 3616.
        bytes.append(buffer, static_cast<std::size_t>(input.gcount()));
        // Checked after each chunk, so an endless input is stopped at most one buffer past the
        // limit.
        if (bytes.size() > maximumTextBytes) return ProfileImportIOError::sizeLimit;
    }
    if (bytes.empty()) return ProfileImportIOError::invalidFile;
    if (!isValidUTF8(bytes)) return ProfileImportIOError::invalidFile;
    return bytes;
}

// Text wins over pictures, and empty text counts as none. Among pictures PNG is preferred to TIFF,
// and the TIFF is not tried if the PNG fails to decode.
Result readClipboard(const ClipboardContents& contents) {
    if (contents.text && !contents.text->empty()) {
        if (contents.text->size() > maximumTextBytes) return ProfileImportIOError::sizeLimit;
        return *contents.text;
    }
    const auto* image = contents.png ? &*contents.png : contents.tiff ? &*contents.tiff : nullptr;
    if (!image) return ProfileImportIOError::invalidFile;
    if (image->size() > maximumClipboardImageBytes) return ProfileImportIOError::invalidFile;
    return decodeQR(*image);
}

}  // namespace ProfileImporter

}  // namespace zavo::app
