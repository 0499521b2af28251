// The signature-packet tag grammar on arbitrary text: a parse either fails
// with a message, clears the slot, or gives a packet whose every build has
// exactly the announced size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zavo/awg/signature_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = zavo::awg::SignaturePacket::parse(text);
    if (result.packet) {
        if (!result.error.empty()) std::abort();
        zavo::awg::SeededRandom random(size);
        if (result.packet->build(random, 1700000000).size() != result.packet->size()) std::abort();
        if (result.packet->size() == 0 || result.packet->size() > 65535) std::abort();
    }
    return 0;
}
