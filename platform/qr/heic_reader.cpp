// HEIC through libheif, when it has an HEVC decoder; the primary image is
// the picture.
#include <libheif/heif.h>

#include <memory>

#include "formats.hpp"

namespace zavo::qr::detail {

namespace {

// These three deleters let unique_ptr release the libheif objects on each early return.
struct ContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
    void operator()(heif_image* i) const { heif_image_release(i); }
};

// Loads the bytes into the context and returns its primary image, or null when either step fails.
// The context doesn't copy the input, so the bytes must stay valid and unchanged for as long as
// the context is in use.
std::unique_ptr<heif_image_handle, HandleFree> primary(heif_context* context, Bytes bytes) {
    if (heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr).code !=
        heif_error_Ok)
        return nullptr;
    heif_image_handle* handle = nullptr;
    if (heif_context_get_primary_image_handle(context, &handle).code != heif_error_Ok) return nullptr;
    return std::unique_ptr<heif_image_handle, HandleFree>(handle);
}

}  // namespace

// Reads the size from the handle without decoding. The handle is declared after the context, so it
// is released first; keep that order.
std::optional<ImageHeader> heicHeader(Bytes bytes) {
    std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    if (!context) return std::nullopt;
    auto handle = primary(context.get(), bytes);
    if (!handle) return std::nullopt;
    return ImageHeader{ImageFormat::heic, heif_image_handle_get_width(handle.get()),
                       heif_image_handle_get_height(handle.get())};
}

std::optional<LuminanceImage> heicLuminance(Bytes bytes) {
    std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    if (!context) return std::nullopt;
    auto handle = primary(context.get(), bytes);
    if (!handle) return std::nullopt;
    heif_image* raw = nullptr;
    // Interleaved RGB puts the three colour bytes of a pixel side by side in one plane, which is
    // the layout the loop below relies on.
    if (heif_decode_image(handle.get(), &raw, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    // Ownership is taken right after the decode succeeds, so the checks below can return without
    // leaking the image.
    std::unique_ptr<heif_image, ImageFree> decoded(raw);
    int stride = 0;
    const uint8_t* data = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    // The size comes from the decoded plane and not from the handle, so the loops match the buffer
    // they read.
    const int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    // A row may be padded but must hold three bytes per pixel: a width of 100 needs a stride of at
    // least 300. With 304, the last 4 bytes of each row are skipped.
    if (!data || width <= 0 || height <= 0 || stride < width * 3) return std::nullopt;
    LuminanceImage image{width, height, {}};
    image.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        // Rows are found by stride, not by width * 3, or padding would shift each following row.
        const uint8_t* row = data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        for (int x = 0; x < width; ++x) image.pixels.push_back(luma(row[3 * x], row[3 * x + 1], row[3 * x + 2]));
    }
    return image;
}

}  // namespace zavo::qr::detail
