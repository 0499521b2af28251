// Feeds arbitrary bytes to both catalog decoders (services and Russian
// networks). Either decoder must return a whole document or throw its own
// error naming its resource; a decoded document must survive encode -> decode
// unchanged.
#include <zavo/routing/routing_catalog.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <typename Decode>
void check(std::string_view input, std::string_view resource, Decode decode) {
    try {
        auto document = decode(input);
        if (!(decode(document.encodeJSON()) == document)) {
            std::abort();
        }
    } catch (const zavo::RoutingCatalogError& error) {
        if (error.kind() != zavo::RoutingCatalogError::Case::invalidResource || error.name() != resource) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check(input, "services", [](std::string_view text) { return zavo::RoutingCatalog::decodeCatalogDocument(text); });
    check(input, "ru-networks",
          [](std::string_view text) { return zavo::RoutingCatalog::decodeNetworkSnapshot(text); });
    return 0;
}
