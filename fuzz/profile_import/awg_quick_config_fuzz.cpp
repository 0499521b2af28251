// Profile text from files, QR codes and the clipboard. Besides not crashing:
// a parsed profile parses again from its own raw text to the same value, the
// raw text is normalised, and the Mac-edition check only ever refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zavo/profile_import/awg_quick_configuration.hpp"
#include "zavo/profile_import/mac_profile_validator.hpp"
#include "zavo/split_tunnel/route_validation_error.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zavo::AWGQuickConfiguration configuration;
    try {
        configuration = zavo::AWGQuickConfigParser::parse(text);
    } catch (const zavo::AWGProfileImportError& error) {
        require(!error.errorDescription().empty());
        return 0;
    }

    const std::string& raw = configuration.rawConfiguration;
    require(!raw.empty() && raw.back() == '\n');
    require(raw.find('\r') == std::string::npos);
    require(!configuration.peers.empty());
    for (const auto& peer : configuration.peers) {
        require(zavo::AWGQuickConfigParser::isValidKeyMaterial(peer.at("publickey")));
        require(!peer.at("endpoint").empty());
    }
    require(zavo::AWGQuickConfigParser::isValidKeyMaterial(configuration.interface.at("privatekey")));
    require(configuration.endpointDescription().has_value());

    // The raw text is one byte longer than the trimmed input, so at the very
    // size limit it no longer fits; below it, it must read back identically.
    if (raw.size() <= zavo::AWGQuickConfigParser::maximumProfileBytes) {
        try {
            require(zavo::AWGQuickConfigParser::parse(raw) == configuration);
        } catch (const zavo::AWGProfileImportError&) {
            require(false);
        }
    }

    try {
        zavo::MacProfileValidator::validate(configuration);
    } catch (const zavo::MacProfileError&) {
    } catch (const zavo::RouteValidationError&) {
    }
    return 0;
}
