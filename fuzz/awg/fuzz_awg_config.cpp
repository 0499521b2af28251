// Set requests of the configuration protocol on arbitrary text. A refused
// request must leave the device exactly as it was; an accepted one must
// print (get) as something that, set on a fresh device, prints the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zavo/awg/device.hpp"

using namespace zavo::awg;

namespace {

// get prints runtime lines that a set does not take.
std::string configOnly(const std::string& get) {
    std::string out;
    std::size_t pos = 0;
    while (pos < get.size()) {
        const std::size_t end = get.find('\n', pos);
        const std::string line = get.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("last_handshake_time", 0) == 0 || line.rfind("tx_bytes", 0) == 0 ||
            line.rfind("rx_bytes", 0) == 0)
            continue;
        out += line + "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string body(reinterpret_cast<const char*>(data), size);
    ManualClock clock;
    SeededRandom random(1);
    Device device(clock, random);
    Outbox out;
    const std::string before = device.get();
    const auto result = device.set(body, out);
    if (!result.ok()) {
        if (device.get() != before) std::abort();
        return 0;
    }
    const std::string printed = configOnly(device.get());
    Device again(clock, random);
    if (!again.set(printed, out).ok()) std::abort();
    if (configOnly(again.get()) != printed) std::abort();
    return 0;
}
