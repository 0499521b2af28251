// Base64 in both forms. Strict decoding of encoded bytes gives the bytes back,
// strict results re-encode to text that decodes the same way, and the lenient
// step agrees with the strict decoder on input that is already strict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "zavo/common/text.hpp"
#include "zavo/common/base64.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace b64 = zavo::base64;

    const std::string encoded = b64::encode(std::span<const uint8_t>(data, size));
    require(encoded.size() == (size + 2) / 3 * 4);
    const auto roundTrip = b64::decodeStrict(encoded);
    require(roundTrip && std::equal(roundTrip->begin(), roundTrip->end(), data, data + size) &&
            roundTrip->size() == size);

    const auto lenient = b64::decodeBase64Text(text);
    if (lenient) {
        require(lenient->size() <= b64::maximumTextBytes);
        require(zavo::text::isValidUTF8(*lenient));
    }

    if (const auto strict = b64::decodeStrict(text)) {
        require(text.size() % 4 == 0);
        require(b64::decodeStrict(b64::encode(std::span<const uint8_t>(*strict))) == strict);
        const std::string_view decoded(reinterpret_cast<const char*>(strict->data()), strict->size());
        const bool isText = strict->size() <= b64::maximumTextBytes && zavo::text::isValidUTF8(decoded);
        require(lenient.has_value() == isText);
        if (lenient) require(*lenient == decoded);
    }
    return 0;
}
