// A picture from an untrusted file or clipboard: the header reader, the
// pixel decoders and the QR detector must never crash, and decoded pixels
// must match the size they claim. Pictures are kept small here so that
// each input stays cheap; the size rules themselves are tested elsewhere.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zavo/qr/image_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto header = zavo::qr::readHeader(bytes);
    if (!header.header) return 0;
    if (header.header->width < 1 || header.header->height < 1 || header.header->width > 512 ||
        header.header->height > 512)
        return 0;
    const auto image = zavo::qr::decodeLuminance(bytes);
    if (!image) return 0;
    if (image->width <= 0 || image->height <= 0 ||
        image->pixels.size() != static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height))
        std::abort();
    (void)zavo::qr::detectQRCodes(*image);
    return 0;
}
