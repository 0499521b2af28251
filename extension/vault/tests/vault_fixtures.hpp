// Profiles and a scratch store shared by the vault tests.
#pragma once

#include "zavo/test_support/scratch_directory.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zavo/vault/system_profile_vault.hpp"

namespace zavo::vault_testing {

inline constexpr const char* identifier = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* otherIdentifier = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The i-th of a run of distinct identifiers in canonical form.
inline std::string numberedIdentifier(unsigned i) {
    std::string digits = std::to_string(i);
    return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// What the service's description registers in these tests.
inline constexpr const char* registeredService = "/usr/libexec/zavo/zavo-packet-tunnel";

// Interface and one peer with everything the service accepts, with CR LF
// line ends and surrounding blank lines, as a file from elsewhere may have.
inline std::string profileText(const std::string& lineEnd = "\r\n") {
    const std::string lines[] = {
        "[Interface]",
        "PrivateKey = gJIRxFAAj4wOtTU5kCU6+Udc7XeXt7GzosLxU4JNKQc=",
        "Address = 192.0.2.2/32",
        "DNS = 192.0.2.53",
        "MTU = 1380",
        "Jc = 4", "Jmin = 40", "Jmax = 70", "S1 = 15", "S2 = 42",
        "H1 = 1234567", "H2 = 2345678", "H3 = 3456789", "H4 = 4567890",
        "",
        "[Peer]",
        "PublicKey = kNo9eFpByFdSG6GPFCTkrIUz/lGAFlwZOitn7khORE4=",
        "AllowedIPs = 0.0.0.0/0",
        "Endpoint = 203.0.113.10:51820",
        "PersistentKeepalive = 25",
    };
    std::string text = lineEnd;
    for (const auto& line : lines) {
        text += line + lineEnd;
    }
    return text + lineEnd;
}

// The same profile as the service stores it.
inline std::string normalised() {
    return profileText("\n").substr(1, profileText("\n").size() - 2);
}

// A valid profile of exactly `size` bytes (a comment pads it), already in
// normal form.
inline std::string profileOfSize(std::size_t size) {
    std::string text = normalised() + "# ";
    const std::size_t padding = size - text.size() - 1;
    return text + std::string(padding, 'x') + "\n";
}

inline std::string twoPeers() {
    return normalised() + "\n[Peer]\nPublicKey = kNo9eFpByFdSG6GPFCTkrIUz/lGAFlwZOitn7khORE4=\nAllowedIPs = 0.0.0.0/0\n"
                          "Endpoint = 203.0.113.11:51820\n";
}

using ScratchDirectory = ::zavo::test_support::ScratchDirectory;

using ::zavo::test_support::readWhole;

}  // namespace zavo::vault_testing
