/*
 * Tests the file conversion and the request framing of awg-peer without a TUN or a configuration
 * socket. The first test compares a converted file with the exact expected body, then tries inputs
 * that must fail. The second builds a real TunnelDevice over a stub interface and passes request
 * strings straight to UAPIServer::handle.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "config_file.hpp"
#include "uapi_server.hpp"
#include "zavo/awg/linux_udp.hpp"

using namespace zavo;

namespace {

// Lets a TunnelDevice be built with no TUN behind it: reads yield no packets, writes report the
// whole batch as taken, and start drops both callbacks.
class NullInterface final : public awg::PacketInterface {
public:
    int read(std::span<awg::MutableByteView>, std::span<std::size_t>, std::size_t) override { return 0; }
    int write(std::span<const awg::MutableByteView> p, std::size_t) override { return static_cast<int>(p.size()); }
    std::size_t mtu() const override { return 1420; }
    std::size_t batchSize() const override { return 8; }
    void start(std::function<void()>, std::function<void()>) override {}
    void close() override {}
};

}  // namespace

TEST(AwgPeerConfig, SectionedFilesBecomeSetRequests) {
    const std::string file =
        "[Interface]\n"
        "PrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\n"
        "ListenPort = 51820\n"
        "Address = 10.0.0.1/24   # handled by the lab, not the device\n"
        "Jc = 3\nJmin = 40\nJmax = 70\nH1 = 100-200\nI1 = <b 0xdeadbeef><r 4>\n"
        "[Peer]\n"
        "PublicKey = HxwdHh8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRo=\n"
        "AllowedIPs = 10.0.0.2/32, 2001:db8::2/128\n"
        "Endpoint = 192.0.2.2:51821\n"
        "PersistentKeepalive = 25\n";
    std::string error;
    const auto body = awgpeer::setRequestFromFile(file, error);
    ASSERT_TRUE(body) << error;
    // Address leaves no line, and the value of I1 keeps its inner spaces and brackets.
    EXPECT_EQ(*body,
              "private_key=000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0\n"
              "listen_port=51820\njc=3\njmin=40\njmax=70\nh1=100-200\ni1=<b 0xdeadbeef><r 4>\n"
              "public_key=1f1c1d1e1f000102030405060708090a0b0c0d0e0f101112131415161718191a\n"
              "allowed_ip=10.0.0.2/32\nallowed_ip=2001:db8::2/128\nendpoint=192.0.2.2:51821\n"
              "persistent_keepalive_interval=25\n");

    // In turn: a value that is not a 32-byte key, a key in no table, and a key ahead of the first
    // header.
    for (const char* bad : {"[Interface]\nPrivateKey = nope\n", "[Interface]\nColour = blue\n",
                            "PrivateKey = x\n[Interface]\n"}) {
        EXPECT_FALSE(awgpeer::setRequestFromFile(bad, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    // Protocol text passes through.
    EXPECT_EQ(*awgpeer::setRequestFromFile("listen_port=1", error), "listen_port=1\n");
}

TEST(AwgPeerConfig, ProtocolFraming) {
    asio::io_context loop;
    awg::TunnelDevice device(loop, std::make_unique<NullInterface>(), std::make_unique<awg::LinuxUDPTransport>(loop),
                             {});
    EXPECT_EQ(awgpeer::UAPIServer::handle(device, "set=1\njc=2\njmin=10\njmax=20\n\n"), "errno=0\n\n");
    const auto got = awgpeer::UAPIServer::handle(device, "get=1\n\n");
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("jc=2\n"), std::string::npos);
    // The status must close the reply; "errno=0" and two newlines make 9 characters.
    EXPECT_EQ(got->substr(got->size() - 9), "errno=0\n\n");
    // After the operation line, handle sees "x\n\n" where it accepts only "\n".
    EXPECT_EQ(awgpeer::UAPIServer::handle(device, "get=1\nx\n\n"), "errno=-22\n\n");
    // A line with no '=' gets a different code from a refused value.
    EXPECT_EQ(awgpeer::UAPIServer::handle(device, "set=1\njc\n\n"), "errno=-71\n\n");
    // The 6 of h2 lies within the 5-9 of h1, and the refusal arrives although no empty line ends
    // the request.
    EXPECT_EQ(awgpeer::UAPIServer::handle(device, "set=1\nh1=5-9\nh2=6\n"), "errno=-22\n\n");  // EOF-ended set
    EXPECT_FALSE(awgpeer::UAPIServer::handle(device, "hello=1\n\n"));
}
