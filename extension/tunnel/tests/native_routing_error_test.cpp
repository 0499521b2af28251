/*
 * Pins the exact user-visible text of each routing error, including the value some of them carry,
 * and checks that what() gives the same text as errorDescription().
 */
#include "zavo/tunnel/native_routing_error.hpp"

#include <gtest/gtest.h>

namespace zavo {
namespace {

TEST(NativeRoutingError, DescriptionsAreTheFixedTexts) {
    // The Wi-Fi text is split into two literals because a hex escape takes every hex digit after
    // it: the F of Fi would otherwise join \x91.
    const struct {
        NativeRoutingError error;
        const char* text;
    } cases[] = {
        {NativeRoutingError::invalidAddress("10.0.0.1/33"), "Некорректный адрес VPN: 10.0.0.1/33"},
        {NativeRoutingError::invalidMTU("9001"), "Некорректный MTU: 9001"},
        {NativeRoutingError::invalidEndpoint(""), "Некорректный endpoint: "},
        {NativeRoutingError::native("already started"), "Native routing core: already started"},
        {NativeRoutingError::invalidKey(), "Некорректный ключ AmneziaWG."},
        {NativeRoutingError::missingTunnelDescriptor(), "macOS не предоставила дескриптор Packet Tunnel."},
        {NativeRoutingError::noPhysicalNetwork(), "Нет доступной физической сети Wi\xE2\x80\x91" "Fi или Ethernet."},
        {NativeRoutingError::stopped(), "Native routing core остановлен."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

TEST(NativeRoutingError, WiFiUsesTheNonBreakingHyphen) {
    const std::string text = NativeRoutingError::noPhysicalNetwork().errorDescription();
    // U+2011 is the byte sequence E2 80 91 in UTF-8; the plain ASCII hyphen must not appear.
    EXPECT_NE(text.find("Wi\u2011Fi"), std::string::npos);
    EXPECT_EQ(text.find("Wi-Fi"), std::string::npos);
}

}  // namespace
}  // namespace zavo
