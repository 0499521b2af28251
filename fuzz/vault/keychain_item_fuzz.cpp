// An item file of the keychain stores: whatever decodes must survive a round
// trip through its encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zavo/keychain/item_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto item = zavo::keychain::ItemFile::decode(bytes)) {
        auto again = zavo::keychain::ItemFile::decode(item->encode());
        if (!again || *again != *item) std::abort();
    }
    return 0;
}
