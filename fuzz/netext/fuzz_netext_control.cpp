// Control socket messages, both directions: whatever decodes must encode to a
// message that decodes again and encodes to the same bytes (compared through
// the encoding, which keeps reals' exact bits, because NaN != NaN).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zavo/netext/control_protocol.hpp"

using namespace zavo::netext::control;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto request = decodeRequest(text)) {
        const auto encoded = encodeRequest(*request);
        const auto again = decodeRequest(encoded);
        if (!again || encodeRequest(*again) != encoded) std::abort();
    }
    if (const auto message = decodeServerMessage(text)) {
        const auto encoded = encodeServerMessage(*message);
        const auto again = decodeServerMessage(encoded);
        if (!again || encodeServerMessage(*again) != encoded) std::abort();
    }
    if (const auto list = decodeConfigurationList(text)) {
        const auto encoded = encodeConfigurationList(*list);
        const auto again = decodeConfigurationList(encoded);
        if (!again || encodeConfigurationList(*again) != encoded) std::abort();
    }
    return 0;
}
