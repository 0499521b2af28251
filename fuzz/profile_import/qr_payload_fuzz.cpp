// Scanned and pasted payloads. Whatever the wrapping, an accepted payload
// yields UTF-8 text with both section headers that fits the profile limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zavo/common/text.hpp"
#include "zavo/profile_import/awg_quick_configuration.hpp"
#include "zavo/profile_import/qr_profile_payload_decoder.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    std::string text;
    try {
        text = zavo::QRProfilePayloadDecoder::nativeConfiguration(payload);
    } catch (const zavo::AWGProfileImportError& error) {
        require(!error.errorDescription().empty());
        return 0;
    }
    require(zavo::QRProfilePayloadDecoder::looksLikeNativeConfiguration(text));
    require(zavo::text::isValidUTF8(text));
    require(text.size() <= zavo::QRProfilePayloadDecoder::maximumPayloadBytes);
    // Unwrapping is done once: the result is already native, so it comes
    // back trimmed, unless a wrapped text itself starts like a bundle.
    const std::string_view trimmed = zavo::text::trimWhitespace(text);
    if (!zavo::text::startsWith(zavo::text::asciiLower(trimmed.substr(0, 6)), "vpn://")) {
        try {
            require(zavo::QRProfilePayloadDecoder::nativeConfiguration(text) == trimmed);
        } catch (const zavo::AWGProfileImportError&) {
            require(false);
        }
    }
    try {
        zavo::AWGQuickConfigParser::parse(text);
    } catch (const zavo::AWGProfileImportError&) {
    }
    return 0;
}
