// TIFF through libtiff over an in-memory client stream; the first
// directory is the picture.
#include <tiffio.h>

#include <cstring>
#include <memory>

#include "formats.hpp"

namespace zavo::qr::detail {

namespace {

// libtiff gets a pointer to this struct as its client handle, so the struct must outlive the TIFF
// object. Both public functions declare it before the handle, which is then closed first.
struct Stream {
    Bytes bytes;
    toff_t offset = 0;
};

tsize_t readProc(thandle_t handle, tdata_t out, tsize_t size) {
    auto* s = static_cast<Stream*>(handle);
    // seekProc does not clamp, so the cursor may lie past the end; returning 0 here also keeps the
    // unsigned subtraction below from wrapping. With 100 bytes and the cursor at 90, a request for
    // 16 copies 10.
    if (size < 0 || s->offset > s->bytes.size()) return 0;
    const auto n = std::min<toff_t>(static_cast<toff_t>(size), s->bytes.size() - s->offset);
    std::memcpy(out, s->bytes.data() + s->offset, n);
    s->offset += n;
    return static_cast<tsize_t>(n);
}
tsize_t writeProc(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    auto* s = static_cast<Stream*>(handle);
    toff_t base = whence == SEEK_CUR ? s->offset : whence == SEEK_END ? s->bytes.size() : 0;
    // toff_t is unsigned, so a negative offset arrives wrapped and the addition wraps it back: -8
    // from the end of 100 bytes gives 92.
    s->offset = base + offset;
    return s->offset;
}
int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t handle) { return static_cast<Stream*>(handle)->bytes.size(); }
// Zero tells libtiff that no mapping is available, so data goes through readProc.
int mapProc(thandle_t, tdata_t*, toff_t*) { return 0; }
void unmapProc(thandle_t, tdata_t, toff_t) {}

struct Closer {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

std::unique_ptr<TIFF, Closer> open(Stream& stream) {
    // Library warnings and errors would go to stderr; the result says enough.
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    return std::unique_ptr<TIFF, Closer>(TIFFClientOpen("picture", "rm", &stream, readProc, writeProc, seekProc,
                                                        closeProc, sizeProc, mapProc, unmapProc));
}

}  // namespace

// Reads only directory tags and decodes no pixels. Zero dimensions pass here, while tiffLuminance
// rejects them.
std::optional<ImageHeader> tiffHeader(Bytes bytes) {
    Stream stream{bytes};
    auto tiff = open(stream);
    if (!tiff) return std::nullopt;
    uint32_t width = 0, height = 0;
    if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1)
        return std::nullopt;
    return ImageHeader{ImageFormat::tiff, width, height};
}

std::optional<LuminanceImage> tiffLuminance(Bytes bytes) {
    Stream stream{bytes};
    auto tiff = open(stream);
    if (!tiff) return std::nullopt;
    uint32_t width = 0, height = 0;
    if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1 || width == 0 || height == 0)
        return std::nullopt;
    std::vector<uint32_t> rgba(static_cast<std::size_t>(width) * height);
    // The orientation argument puts the top row first; libtiff's plain call would start at the
    // bottom. The final 0 asks it to carry on after decoding errors where it can.
    if (TIFFReadRGBAImageOriented(tiff.get(), width, height, rgba.data(), ORIENTATION_TOPLEFT, 0) != 1)
        return std::nullopt;
    LuminanceImage image{static_cast<int>(width), static_cast<int>(height), {}};
    image.pixels.reserve(rgba.size());
    // Alpha is dropped, and the order stays row by row.
    for (uint32_t p : rgba) image.pixels.push_back(luma(TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)));
    return image;
}

}  // namespace zavo::qr::detail
