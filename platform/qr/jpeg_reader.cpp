// JPEG through libjpeg, reading from memory. Its fatal errors longjmp back
// here instead of ending the process.
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>

#include "formats.hpp"

namespace zavo::qr::detail {

namespace {

// base must stay the first member: libjpeg hands back a pointer to it, and onError casts that
// pointer to the whole struct to reach the jump buffer.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void onError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }
// Drops libjpeg's messages, which would otherwise go to stderr.
void onMessage(j_common_ptr) {}

// Ties the libjpeg state to a scope. The struct starts zeroed, so destroying it does no harm even
// when jpeg_create_decompress fails early.
struct Decompressor {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    Decompressor() {
        // The error handlers must be in place before jpeg_create_decompress, which can already
        // report an error.
        info.err = jpeg_std_error(&errors.base);
        errors.base.error_exit = onError;
        errors.base.output_message = onMessage;
    }
    ~Decompressor() { jpeg_destroy_decompress(&info); }
};

}  // namespace

std::optional<ImageHeader> jpegHeader(Bytes bytes) {
    Decompressor d;
    // setjmp returns 0 when first called. A later libjpeg error comes back here with 1, so it has
    // to precede the first library call.
    if (setjmp(d.errors.jump)) return std::nullopt;
    jpeg_create_decompress(&d.info);
    // The source isn't copied, so the bytes must outlive the decompressor.
    jpeg_mem_src(&d.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK) return std::nullopt;
    return ImageHeader{ImageFormat::jpeg, d.info.image_width, d.info.image_height};
}

std::optional<LuminanceImage> jpegLuminance(Bytes bytes) {
    Decompressor d;
    LuminanceImage image;
    if (setjmp(d.errors.jump)) return std::nullopt;
    jpeg_create_decompress(&d.info);
    jpeg_mem_src(&d.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK) return std::nullopt;
    // Takes effect only between reading the header and starting the decompression. libjpeg then
    // delivers one grey byte per pixel.
    d.info.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&d.info);
    // The buffer below has one byte per pixel, so more components would overrun each row.
    if (d.info.output_components != 1) return std::nullopt;
    image.width = static_cast<int>(d.info.output_width);
    image.height = static_cast<int>(d.info.output_height);
    image.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    while (d.info.output_scanline < d.info.output_height) {
        // libjpeg advances output_scanline as it delivers rows, so it serves as both the loop
        // counter and the row position.
        JSAMPROW row = image.pixels.data() + static_cast<std::size_t>(d.info.output_scanline) * image.width;
        jpeg_read_scanlines(&d.info, &row, 1);
    }
    jpeg_finish_decompress(&d.info);
    return image;
}

}  // namespace zavo::qr::detail
