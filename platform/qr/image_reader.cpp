/*
 * Picks the reader for a picture by its first bytes and searches decoded pixels for QR codes.
 * readHeader and decodeLuminance both go through sniffFormat and hand the same bytes to the
 * matching format reader, so they agree on the format. detectQRCodes works only on a luminance
 * image and doesn't care where it came from. No state is kept between calls.
 */
#include "zavo/qr/image_reader.hpp"

#include <libheif/heif.h>

// ZXing 1.4 gives UTF-8 text only with this switch.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <cstring>

#include "formats.hpp"

namespace zavo::qr {

using namespace detail;

ImageFormat sniffFormat(std::span<const std::uint8_t> b) {
    auto starts = [&](std::initializer_list<std::uint8_t> prefix, std::size_t at = 0) {
        // The length check comes first, so short or empty input is a plain mismatch. Looking for
        // "ftyp" at offset 4 needs at least 8 bytes.
        if (b.size() < at + prefix.size()) return false;
        return std::equal(prefix.begin(), prefix.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    };
    if (starts({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a})) return ImageFormat::png;
    if (starts({0xff, 0xd8, 0xff})) return ImageFormat::jpeg;
    // The number 42 is stored in the byte order that the first two letters announce, hence the two
    // forms.
    if (starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42})) return ImageFormat::tiff;
    if (starts({'f', 't', 'y', 'p'}, 4)) {
        // The major brand sits in bytes 8 to 11, so 12 bytes are needed. Compatible brands further
        // on aren't looked at.
        for (const char* brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})
            if (b.size() >= 12 && std::memcmp(b.data() + 8, brand, 4) == 0) return ImageFormat::heic;
    }
    return ImageFormat::unknown;
}

// Asked of libheif at run time, as the answer depends on the decoders the installed library has.
bool canDecodeHEIC() { return heif_have_decoder_for_format(heif_compression_HEVC) != 0; }

HeaderResult readHeader(std::span<const std::uint8_t> bytes) {
    std::optional<ImageHeader> header;
    switch (sniffFormat(bytes)) {
    case ImageFormat::png: header = pngHeader(bytes); break;
    case ImageFormat::jpeg: header = jpegHeader(bytes); break;
    case ImageFormat::tiff: header = tiffHeader(bytes); break;
    case ImageFormat::heic:
        // Tested before the header is read, so a missing decoder is reported as such and not as a
        // broken picture.
        if (!canDecodeHEIC()) return {std::nullopt, HeaderError::unsupportedFormat};
        header = heicHeader(bytes);
        break;
    case ImageFormat::unknown: break;
    }
    // Unknown formats and headers that a reader refused both end here.
    if (!header) return {std::nullopt, HeaderError::unreadable};
    return {header, std::nullopt};
}

std::optional<LuminanceImage> decodeLuminance(std::span<const std::uint8_t> bytes) {
    switch (sniffFormat(bytes)) {
    case ImageFormat::png: return pngLuminance(bytes);
    case ImageFormat::jpeg: return jpegLuminance(bytes);
    case ImageFormat::tiff: return tiffLuminance(bytes);
    case ImageFormat::heic: return canDecodeHEIC() ? heicLuminance(bytes) : std::nullopt;
    case ImageFormat::unknown: break;
    }
    return std::nullopt;
}

std::vector<std::string> detectQRCodes(const LuminanceImage& image) {
    std::vector<std::string> payloads;
    // ZXing gets a bare pointer and reads width * height bytes from it, so a pixel buffer of
    // another size must be turned away first.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
        return payloads;
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    const ZXing::ImageView view(image.pixels.data(), image.width, image.height, ZXing::ImageFormat::Lum);
    for (const auto& result : ZXing::ReadBarcodes(view, hints)) {
        if (!result.isValid()) continue;
        std::string text = result.text();
        if (text.empty()) continue;
        payloads.push_back(std::move(text));
    }
    return payloads;
}

}  // namespace zavo::qr
