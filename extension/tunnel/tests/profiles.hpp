// Parsed profiles for the builder and adapter tests, built field by field.
#pragma once

#include <string>

#include "zavo/profile_import/awg_quick_configuration.hpp"

namespace zavo::testing {

// 32 bytes 00 01 … 1f and 32 bytes ff.
inline const std::string keyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline const std::string hexA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline const std::string keyF = "//////////////////////////////////////////8=";
inline const std::string hexF = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

inline AWGQuickConfiguration baseProfile() {
    AWGQuickConfiguration c;
    c.interface = {{"privatekey", keyA}, {"address", "192.0.2.2/24"}, {"dns", "192.0.2.1"}};
    c.peers.push_back({{"publickey", keyF}, {"allowedips", "0.0.0.0/0, ::/0"}, {"endpoint", "203.0.113.1:51820"}});
    return c;
}

}  // namespace zavo::testing
