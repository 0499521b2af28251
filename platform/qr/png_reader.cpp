// PNG through libpng, reading from memory. libpng reports errors by
// longjmp, so nothing with a destructor lives across png_* calls inside the
// setjmp scopes below.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "formats.hpp"

namespace zavo::qr::detail {

namespace {

struct Source {
    Bytes bytes;
    std::size_t offset = 0;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    if (length > source->bytes.size() - source->offset) png_error(png, "truncated");
    std::memcpy(out, source->bytes.data() + source->offset, length);
    source->offset += length;
}

void silentWarning(png_structp, png_const_charp) {}
[[noreturn]] void silentError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct Reader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Source source;
    explicit Reader(Bytes bytes) : source{bytes} {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, silentError, silentWarning);
        if (png) info = png_create_info_struct(png);
        if (png && info) {
            png_set_read_fn(png, &source, readFromMemory);
            // A chunk may claim any length up to 2 GiB; no picture we read
            // needs more than a few megabytes for any one chunk.
            png_set_chunk_malloc_max(png, 8'000'000);
            png_set_chunk_cache_max(png, 128);
        }
    }
    ~Reader() { png_destroy_read_struct(&png, &info, nullptr); }
    bool ready() const { return png && info; }
};

// Every chunk's claimed length must fit in the bytes we have. libpng would
// otherwise size its buffers from the claim before noticing the truncation.
bool chunksFit(Bytes bytes) {
    std::size_t at = 8;
    while (at + 12 <= bytes.size()) {
        const std::size_t length = (std::size_t(bytes[at]) << 24) | (std::size_t(bytes[at + 1]) << 16) |
                                   (std::size_t(bytes[at + 2]) << 8) | std::size_t(bytes[at + 3]);
        if (length > bytes.size() - at - 12) return false;
        if (std::memcmp(bytes.data() + at + 4, "IEND", 4) == 0) return true;
        at += 12 + length;
    }
    return false;
}

}  // namespace

std::optional<ImageHeader> pngHeader(Bytes bytes) {
    if (!chunksFit(bytes)) return std::nullopt;
    Reader reader(bytes);
    if (!reader.ready()) return std::nullopt;
    png_uint_32 width = 0, height = 0;
    if (setjmp(png_jmpbuf(reader.png))) return std::nullopt;
    // The header's own limits are ours to judge, not libpng's default ones.
    png_set_user_limits(reader.png, 0x7fffffff, 0x7fffffff);
    png_read_info(reader.png, reader.info);
    width = png_get_image_width(reader.png, reader.info);
    height = png_get_image_height(reader.png, reader.info);
    return ImageHeader{ImageFormat::png, width, height};
}

std::optional<LuminanceImage> pngLuminance(Bytes bytes) {
    if (!chunksFit(bytes)) return std::nullopt;
    Reader reader(bytes);
    if (!reader.ready()) return std::nullopt;
    LuminanceImage image;
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(reader.png))) return std::nullopt;
    png_set_user_limits(reader.png, 0x7fffffff, 0x7fffffff);
    png_read_info(reader.png, reader.info);
    png_set_expand(reader.png);
    png_set_strip_16(reader.png);
    png_set_strip_alpha(reader.png);
    png_set_rgb_to_gray_fixed(reader.png, 1, -1, -1);
    png_set_interlace_handling(reader.png);
    png_read_update_info(reader.png, reader.info);
    if (png_get_channels(reader.png, reader.info) != 1 || png_get_bit_depth(reader.png, reader.info) != 8)
        return std::nullopt;
    image.width = static_cast<int>(png_get_image_width(reader.png, reader.info));
    image.height = static_cast<int>(png_get_image_height(reader.png, reader.info));
    image.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    rows.resize(static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) rows[static_cast<std::size_t>(y)] = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
    png_read_image(reader.png, rows.data());
    return image;
}

}  // namespace zavo::qr::detail
