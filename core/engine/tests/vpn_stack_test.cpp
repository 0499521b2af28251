// The VPN-side stack as the tunnel device sees it (read/write of packets)
// and as flows see it (dialContext), against a second stack standing in for
// the far side of the tunnel.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <cstring>
#include <vector>

#include "zavo/engine/vpn_stack.hpp"
#include "zavo/netstack/asio/adapters.hpp"

using namespace zavo;
using namespace zavo::engine;

namespace {

// Checks a VPNStack from its two sides: flows dial through dialContext, while packets leave and
// enter through read and write as they would at a tunnel device. For the relay test, joinLinks
// carries packets between that stack and FarSide, whose TCP forwarder echoes what it receives.
// Stacks, coroutines and the packet pump share one io_context run by the test thread, so nothing
// moves until the test runs the loop. The other tests leave the far side out and inspect return
// values, batches and errors directly.
net::IPAddress ip(const char* text) { return *net::IPAddress::parse(text); }

// The far side: a promiscuous stack that accepts any TCP connection and
// echoes it, and answers UDP datagrams with the same bytes.
struct FarSide {
    // The body runs after all members are built, including driver, which is declared after stack
    // because it takes a reference to it. The 1280 matches the MTU the tests give the VPN stack.
    explicit FarSide(asio::io_context& context) : loop(context), link(1024, 1280) {
        stack.createNIC(1, link);
        // Promiscuous mode accepts packets for addresses this stack does not own, and spoofing
        // lets it reply from them. Together they let it play whichever host the test dials.
        stack.setPromiscuousMode(1, true);
        stack.setSpoofing(1, true);
        netstack::Route v4;
        netstack::Route v6;
        // One route per family: a default-constructed Route counts as IPv4, so the second has to
        // be marked.
        v6.destination.v6 = true;
        stack.setRouteTable({v4, v6});
        stack.setTCPForwarder(256, [this](std::shared_ptr<netstack::TCPForwarderRequest> request) {
            // Recorded before the endpoint is created, so the order of seen is the order in which
            // connections arrived.
            seen.push_back(request->id());
            auto endpoint = request->createEndpoint();
            // The request is completed on both paths; the flag is true only when no endpoint could
            // be made.
            request->complete(endpoint == nullptr);
            if (!endpoint) return;
            auto stream = std::make_shared<netstack::StreamConnection>(this->loop.get_executor(), endpoint);
            asio::co_spawn(this->loop, echo(stream), asio::detached);
        });
    }
    // Takes the stream by value, so the coroutine frame owns a reference and the connection
    // outlives the forwarder callback that started it.
    static asio::awaitable<void> echo(std::shared_ptr<netstack::StreamConnection> stream) {
        std::array<uint8_t, 4096> buffer{};
        for (;;) {
            auto [ec, n] = co_await stream->read(buffer);
            // The end of the stream also arrives as an error, so this is the normal way out; the
            // stream is then closed.
            if (ec) break;
            auto [wec, written] = co_await stream->write(std::span<const uint8_t>(buffer.data(), n));
            if (wec) break;
        }
        stream->close();
    }
    asio::io_context& loop;
    netstack::LinkEndpoint link;
    netstack::Stack stack;
    netstack::StackDriver driver{loop.get_executor(), stack};
    std::vector<netstack::FlowId> seen;
};

// Moves packets both ways between the VPN stack (through its packet
// interface, as the tunnel device would) and the far side's link.
// The caller keeps the returned pump alive; callbacks hold it weakly.
std::shared_ptr<std::function<void()>> joinLinks(asio::io_context& loop, VPNStack& vpn, FarSide& far) {
    auto pump = std::make_shared<std::function<void()>>();
    *pump = [&vpn, &far] {
        // Packets start at offset 16, leaving 1384 bytes, enough for the 1280-byte MTU.
        std::array<uint8_t, 1400> buffer{};
        std::array<awg::MutableByteView, 1> views{awg::MutableByteView(buffer.data(), buffer.size())};
        std::array<std::size_t, 1> sizes{};
        // With a single view, 1 means one packet was read. Both 0 (nothing queued) and -1 (closed)
        // end the loop.
        while (vpn.read(views, sizes, 16) == 1) {
            // The top four bits of the first byte hold the IP version: 0x60 >> 4 is 6, while an
            // IPv4 packet's 0x45 gives 4.
            const uint16_t protocol = (buffer[16] >> 4) == 6 ? netstack::kProtocolIPv6 : netstack::kProtocolIPv4;
            far.link.injectInbound(protocol, netstack::Packet(buffer.begin() + 16, buffer.begin() + 16 + sizes[0]));
        }
        while (auto packet = far.link.readOutbound()) {
            // write expects the same 16 bytes of headroom, so the packet is copied behind an empty
            // prefix.
            std::vector<uint8_t> framed(16 + packet->size());
            std::memcpy(framed.data() + 16, packet->data(), packet->size());
            const awg::MutableByteView view(framed.data(), framed.size());
            vpn.write(std::span<const awg::MutableByteView>(&view, 1), 16);
        }
    };
    const std::weak_ptr<std::function<void()>> weak = pump;
    // Queues a pump run instead of calling it directly, so packets are not injected from inside
    // the stack call that raised the notification. Once the pump is gone, a late notification does
    // nothing.
    auto post = [&loop, weak] {
        asio::post(loop, [weak] {
            if (auto p = weak.lock()) (*p)();
        });
    };
    vpn.start(post, [] {});
    far.link.setOutboundNotify(post);
    return pump;
}

TEST(VPNStack, DialsTCPFromTheTunnelAddressOfTheFamilyAndRelaysBytes) {
    asio::io_context loop;
    auto created = VPNStack::create(loop, {ip("192.0.2.2"), ip("2001:db8::2")}, 1280);
    ASSERT_TRUE(created.stack) << created.error;
    VPNStack& vpn = *created.stack;
    FarSide far(loop);
    const auto pump = joinLinks(loop, vpn, far);

    // Stays in place if the loop runs out of time, which tells a hang apart from a reported error.
    std::string result = "not finished";
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<std::string> {
            std::string out;
            // IPv6 is dialled first although the IPv4 address is listed first, so the source
            // address must follow the target's family and not the list order.
            for (const char* target : {"2001:db8:9::1", "203.0.113.9"}) {
                auto dialled = co_await vpn.dialContext("tcp", asio::ip::make_address(target), 443,
                                                        std::chrono::steady_clock::now() + std::chrono::seconds(5));
                if (!dialled.connection) co_return "dial failed: " + dialled.error;
                const std::string message = "hello " + std::string(target);
                auto [wec, written] = co_await dialled.connection->write(
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
                if (wec) co_return "write: " + wec.message();
                std::array<uint8_t, 256> buffer{};
                std::size_t got = 0;
                while (got < message.size()) {
                    auto [rec, n] = co_await dialled.connection->read(std::span<uint8_t>(buffer).subspan(got));
                    if (rec) co_return "read: " + rec.message();
                    got += n;
                }
                out += std::string(reinterpret_cast<const char*>(buffer.data()), got) + ";";
                dialled.connection->close();
            }
            co_return out;
        },
        [&](std::exception_ptr, std::string out) {
            result = std::move(out);
            // Ends the run as soon as the result is known instead of waiting for remaining work or
            // the 10-second limit.
            loop.stop();
        });
    loop.run_for(std::chrono::seconds(10));
    EXPECT_EQ(result, "hello 2001:db8:9::1;hello 203.0.113.9;");
    ASSERT_EQ(far.seen.size(), 2u);
    // Seen from the far side, the remote address is the tunnel address the VPN stack chose and the
    // local one is the dialled target.
    EXPECT_EQ(far.seen[0].remoteAddress.toString(), "2001:db8::2");
    EXPECT_EQ(far.seen[0].localAddress.toString(), "2001:db8:9::1");
    EXPECT_EQ(far.seen[1].remoteAddress.toString(), "192.0.2.2");
    vpn.close();
}

TEST(VPNStack, PacketInterfaceEdges) {
    asio::io_context loop;
    auto created = VPNStack::create(loop, {ip("192.0.2.2")}, 1280);
    ASSERT_TRUE(created.stack);
    VPNStack& vpn = *created.stack;
    EXPECT_EQ(vpn.mtu(), 1280u);
    EXPECT_EQ(vpn.batchSize(), 64u);

    // A version-5 packet counts as written and reaches nothing.
    std::array<uint8_t, 24> odd{};
    // With an offset of 4, this is the first byte of the packet, and 0x50 >> 4 gives version 5.
    // The remaining 20 bytes are the size of a minimal IPv4 header.
    odd[4] = 0x50;
    const awg::MutableByteView view(odd.data(), odd.size());
    EXPECT_EQ(vpn.write(std::span<const awg::MutableByteView>(&view, 1), 4), 1);

    auto dial = asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<std::string> {
            auto outcome = co_await vpn.dialContext("icmp", asio::ip::make_address("203.0.113.1"), 1,
                                                    std::chrono::steady_clock::now() + std::chrono::seconds(1));
            co_return outcome.error;
        },
        asio::use_future);
    loop.run_for(std::chrono::milliseconds(200));
    // The future is read after the loop has run; this thread drives the loop, so waiting on it
    // earlier would block forever.
    EXPECT_EQ(dial.get(), kErrorUnsupportedTransport);

    vpn.close();
    std::array<uint8_t, 64> buffer{};
    std::array<awg::MutableByteView, 1> views{awg::MutableByteView(buffer.data(), buffer.size())};
    std::array<std::size_t, 1> sizes{};
    // After close both directions return -1, distinct from the 0 that read gives when nothing is
    // queued.
    EXPECT_EQ(vpn.read(views, sizes, 0), -1);
    EXPECT_EQ(vpn.write(std::span<const awg::MutableByteView>(&view, 1), 4), -1);
}

// The device reads what the stack queued as one batch, in order; a packet too
// large for the device's buffers is dropped and counted, not left to block.
TEST(VPNStack, ReadsQueuedPacketsAsABatch) {
    asio::io_context loop;
    auto created = VPNStack::create(loop, {ip("192.0.2.2")}, 1280);
    ASSERT_TRUE(created.stack);
    VPNStack& vpn = *created.stack;
    // Held outside the coroutine so that the connection stays open until the queued packets have
    // been read.
    std::shared_ptr<Connection> connection;
    auto sent = asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<std::string> {
            auto dialled = co_await vpn.dialContext("udp", asio::ip::make_address("203.0.113.1"), 9,
                                                    std::chrono::steady_clock::now() + std::chrono::seconds(1));
            if (!dialled.connection) co_return dialled.error;
            connection = dialled.connection;
            // Each datagram is filled with its own number, so its place in the batch can be
            // checked. No pump is attached here, so all five stay queued.
            for (uint8_t i = 0; i < 5; ++i) {
                std::array<uint8_t, 100> payload{};
                payload.fill(i);
                auto [ec, n] = co_await connection->write(payload);
                if (ec) co_return ec.message();
            }
            co_return "";
        },
        asio::use_future);
    loop.run_for(std::chrono::milliseconds(200));
    ASSERT_EQ(sent.get(), "");

    constexpr std::size_t kOffset = 4;
    // An IPv4 header without options plus the UDP header, so each packet is 28 + 100 = 128 bytes.
    constexpr std::size_t kHeaders = 20 + 8;
    std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(1400));
    std::vector<awg::MutableByteView> views;
    for (auto& b : buffers) views.emplace_back(b.data(), b.size());
    std::array<std::size_t, 3> sizes{};
    // Three views take three of the five packets; the other two stay queued for the next read.
    ASSERT_EQ(vpn.read(views, sizes, kOffset), 3);
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sizes[i], kHeaders + 100);
        // Byte 4 + 28 = 32 is the first payload byte, which holds the datagram's number.
        EXPECT_EQ(buffers[i][kOffset + kHeaders], i);
    }

    std::array<uint8_t, 64> small{};
    std::array<awg::MutableByteView, 1> smallView{awg::MutableByteView(small.data(), small.size())};
    // 64 bytes less the offset leave 60, too few for 128. One read discards both remaining packets
    // although it has only one view, and the last read then finds an empty queue.
    EXPECT_EQ(vpn.read(smallView, std::span<std::size_t>(sizes).first(1), kOffset), 0);
    EXPECT_EQ(vpn.droppedTooLarge(), 2u);
    EXPECT_EQ(vpn.read(views, sizes, kOffset), 0);
    connection->close();
    vpn.close();
}

TEST(VPNStack, RefusesAnAddressItCannotAssign) {
    asio::io_context loop;
    net::IPAddress unspecified;  // 0.0.0.0 cannot be a tunnel address
    auto created = VPNStack::create(loop, {unspecified}, 1280);
    // A refused address shows up as a null stack plus an error, so callers must check the stack
    // before using it.
    EXPECT_FALSE(created.stack);
    EXPECT_EQ(created.error, kErrorVPNAddress);
}

}  // namespace
