// Profiles as the service reads them back at tunnel start, through the
// device-configuration and network-settings builders, and the same bytes as
// an endpoint. No name lookups: the resolver answers nothing. Besides not
// crashing: only the documented errors are thrown, and what is built is
// well formed (one key=value per line, one final line feed).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zavo/profile_import/awg_quick_configuration.hpp"
#include "zavo/profile_import/mac_profile_validator.hpp"
#include "zavo/routing/tunnel_remote_address.hpp"
#include "zavo/split_tunnel/route_validation_error.hpp"
#include "zavo/tunnel/awg_userspace_configuration_builder.hpp"
#include "zavo/tunnel/native_tunnel_network_settings_builder.hpp"

namespace {

namespace B = zavo::AWGUserspaceConfigurationBuilder;

void require(bool condition) {
    if (!condition) std::abort();
}

// Answers every lookup with nothing, so a run depends only on its input bytes and never on the
// network.
const B::Resolver noLookups = [](const std::string&, const std::string&, bool) { return std::nullopt; };

// The final line feed is checked first because the loop relies on it: from any start inside the
// text, find then always hits a line feed, never npos. An empty line fails on the missing '='
// before front() could read it.
void wellFormed(const std::string& text) {
    require(!text.empty() && text.back() == '\n');
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const std::string_view line(text.data() + start, end - start);
        require(line.find('=') != std::string_view::npos && line.front() != '=');
        start = end + 1;
    }
}

// An exception of any other type escapes and ends the run as a crash. A failed require inside the
// body aborts instead of throwing, so these handlers cannot swallow it.
template <typename Body>
void expectOnlyDocumentedErrors(Body&& body) {
    try {
        body();
    } catch (const zavo::NativeRoutingError& e) {
        require(!e.errorDescription().empty());
    } catch (const zavo::MacProfileError&) {
    } catch (const zavo::RouteValidationError&) {
    } catch (const zavo::TunnelRemoteAddressError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    expectOnlyDocumentedErrors([&] {
        const auto resolved = B::resolveEndpoint(text, true, noLookups);
        require(B::isNumericAddress(resolved.substr(resolved.front() == '[' ? 1 : 0, resolved.rfind(':') - (resolved.front() == '[' ? 2 : 0))));
    });

    zavo::AWGQuickConfiguration parsed;
    try {
        parsed = zavo::AWGQuickConfigParser::parse(text);
    } catch (const zavo::AWGProfileImportError&) {
        return 0;
    }
    expectOnlyDocumentedErrors([&] {
        for (const auto& address : B::interfaceAddresses(parsed)) {
            require(address.prefix >= 0 && address.prefix <= (address.isIPv6 ? 128 : 32));
        }
    });
    // Runs outside the wrapper, so here even a documented error counts as a crash.
    for (const auto& dns : B::dnsAddresses(parsed)) require(B::isNumericAddress(dns));
    expectOnlyDocumentedErrors([&] { wellFormed(B::endpointTemplate(parsed)); });
    // Each setting gets its own wrapper, so a refusal without IPv6 still lets the IPv6 pass run.
    for (const bool allowIPv6 : {false, true}) {
        expectOnlyDocumentedErrors([&] {
            const auto built = B::build(parsed, allowIPv6, zavo::SplitTunnelPolicy::defaultPolicy(), noLookups);
            wellFormed(built.text);
            // A leading '[' marks an IPv6 endpoint, which must not appear when IPv6 is off.
            require(allowIPv6 || built.resolvedEndpoint.front() != '[');
            const auto settings = zavo::NativeTunnelNetworkSettingsBuilder::make(
                parsed, zavo::RoutingSettings::defaultSettings(), built.resolvedEndpoint,
                zavo::SplitTunnelPolicy::defaultPolicy());
            // Must come before the range check, which dereferences mtu.
            require(settings.ipv4Settings && settings.ipv6Settings && settings.mtu);
            require(*settings.mtu >= 1280 && *settings.mtu <= 9000);
        });
    }
    return 0;
}
