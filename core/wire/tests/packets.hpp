// Hex helpers and reference packets whose checksums were computed outside
// this code base.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zavo::wire::test {

inline std::vector<uint8_t> fromHex(std::string_view hex) {
    auto nibble = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        return static_cast<uint8_t>(c - 'a' + 10);
    };
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

// IPv4 192.168.0.104:52000 -> 93.184.216.34:443 SYN, options MSS 1460,
// SACK permitted, timestamps 1000/0, window scale 7 in the usual layout.
inline constexpr std::string_view kIPv4TcpSyn =
    "4500003c1c4640004006278bc0a800685db8d822cb2001bb1234567800000000a002faf01cb40000"
    "020405b40402080a000003e80000000001030307";

// IPv6 2001:db8::1:5353 -> 2001:db8::2:53 UDP "hello, world", traffic class
// 0x2e, flow label 0x12345.
inline constexpr std::string_view kIPv6Udp =
    "62e123450014114020010db800000000000000000000000120010db8000000000000000000000002"
    "14e9003500144ee768656c6c6f2c20776f726c64";

// IPv4 10.0.0.2 -> 1.1.1.1 echo request id 0x4242 seq 7, payload 00..0f.
inline constexpr std::string_view kIPv4IcmpEcho =
    "4500002cabcd00004001c3000a0000020101010108007d7642420007000102030405060708090a0b0c0d0e0f";

// IPv6 2001:db8::2 -> 2001:db8::1 echo reply id 1 seq 2, payload "ping".
inline constexpr std::string_view kIPv6IcmpEchoReply =
    "60000000000c3aff20010db800000000000000000000000220010db8000000000000000000000001810044700001000270696e67";

}  // namespace zavo::wire::test
