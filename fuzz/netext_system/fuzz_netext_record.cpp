// The record of applied network settings, read at every service start:
// decoding never crashes, and whatever decodes re-encodes to a record that
// decodes to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zavo/netext/system/applied_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zavo::netext::system;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = decodeRecord(text);
    if (!record) return 0;
    auto again = decodeRecord(encodeRecord(*record));
    if (!again || !(*again == *record)) std::abort();
    return 0;
}
