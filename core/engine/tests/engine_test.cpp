// Physical-network generations, the protected transport and the engine's
// start, statistics and handover checks. Tests that need a TUN device skip
// when the process may not create one.
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "zavo/awg/linux_udp.hpp"
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "zavo/engine/direct_dial.hpp"
#include "zavo/engine/engine.hpp"
#include "zavo/engine/physical.hpp"
#include "zavo/engine/protected_transport.hpp"

using namespace zavo;
using namespace zavo::engine;

namespace {

// Exercises the physical-network state, the socket-protecting transport, direct dialling and the
// engine from start to close. The engine tests open a TUN device, pass its descriptor to
// Engine::Start with a configuration and a policy, and judge the outcome through accessors, Stats
// and the physical state. PhysicalState links the parts: a handover raises its generation, and
// connections adopted under an older one are closed. The physical interface index is process-wide,
// so the tests that set it put it back to 0 before they end. Engines are closed before the test
// closes its own descriptor.
struct FakeConnection : PhysicalConnection {
    bool closed = false;
    void close() override { closed = true; }
};

// A TUN interface created for the test; -1 when not permitted.
int openTestTun(const char* name, int mtu, short flags = IFF_TUN) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = flags;
    // Copies at most IFNAMSIZ - 1 bytes into the zeroed structure, so the name stays
    // NUL-terminated even if it is cut.
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        ::close(fd);
        return -1;
    }
    // The MTU is set by interface name through an ordinary socket, not through the TUN descriptor.
    // ifr_mtu shares a union with ifr_flags, so it may be written only after TUNSETIFF has
    // consumed the flags.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifr.ifr_mtu = mtu;
    ::ioctl(s, SIOCSIFMTU, &ifr);
    ::close(s);
    return fd;
}

std::shared_ptr<const Policy> policy(const char* text) { return ParsePolicy(text); }

// 64 hex digits, a 32-byte key. It must stay above kConfig, whose initialiser concatenates it;
// within one source file such constants are initialised in order of definition.
const std::string kPeer = "0202020202020202020202020202020202020202020202020202020202020202";
const std::string kConfig = "private_key=0101010101010101010101010101010101010101010101010101010101010101\n"
                            "public_key=" + kPeer + "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n";

// Reports success without touching the descriptor, so sockets work here with no physical interface
// published.
bool protectAll(int) { return true; }
bool protectNone(int) { return false; }

}  // namespace

// Follows the generation counter: 0 at construction, then one more for each update. The arguments
// of update are the DNS servers, IPv6 usability and availability.
TEST(Physical, GenerationsCutEveryDirectConnection) {
    PhysicalState state({}, false);
    EXPECT_EQ(state.current()->generation, 0u);
    state.update({}, false, true);
    const uint64_t generation = state.current()->generation;
    EXPECT_EQ(generation, 1u);

    // Adoption succeeds because the generation passed in is still the current one.
    auto kept = std::make_shared<FakeConnection>();
    EXPECT_TRUE(state.adopt(kept, generation));
    EXPECT_EQ(state.connectionCount(), 1u);

    // A connection dialled before an update but registered after it is refused.
    auto late = std::make_shared<FakeConnection>();
    state.update({*net::IPAddress::parse("192.0.2.53")}, true, true);
    EXPECT_TRUE(kept->closed);
    // The update moved the state to generation 2, so a connection that still carries 1 is refused.
    // adopt closes it too, which means a dialler that loses this race leaves no open socket
    // behind.
    EXPECT_FALSE(state.adopt(late, generation));
    EXPECT_TRUE(late->closed);
    EXPECT_EQ(state.connectionCount(), 0u);
    EXPECT_TRUE(state.current()->ipv6);

    // While unavailable nothing is adopted even at the current generation.
    state.update({}, false, false);
    auto refused = std::make_shared<FakeConnection>();
    // The generation is read afresh and therefore matches, which leaves availability as the only
    // ground for refusal.
    EXPECT_FALSE(state.adopt(refused, state.current()->generation));
}

TEST(Physical, BindingNeedsAPublishedInterface) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Zero and negative indexes both count as no interface, and binding then fails instead of
    // leaving the socket on the default route.
    setPhysicalInterfaceIndex(0);
    EXPECT_FALSE(bindPhysicalSocket(fd));
    setPhysicalInterfaceIndex(-3);
    EXPECT_FALSE(bindPhysicalSocket(fd));
    setPhysicalInterfaceIndex(1);  // loopback
    EXPECT_TRUE(bindPhysicalSocket(fd));
    ::close(fd);
    // The index outlives this test, so a leftover 1 would let later binds in the same process
    // succeed.
    setPhysicalInterfaceIndex(0);
}

TEST(ProtectedTransport, EverySocketIsProtectedBeforeUse) {
    asio::io_context loop;
    ProtectedTransport refused(std::make_unique<awg::LinuxUDPTransport>(loop), &protectNone);
    // A refused protection makes open itself fail, and the error and the descriptor of -1 show
    // that no unprotected socket is left for use.
    EXPECT_FALSE(refused.open(0, [](std::size_t) {}));
    EXPECT_EQ(refused.lastError(), "Android refused transport network binding");
    EXPECT_EQ(refused.ipv4Descriptor(), -1);  // closed again

    ProtectedTransport allowed(std::make_unique<awg::LinuxUDPTransport>(loop), &protectAll);
    const uint8_t byte = 1;
    const awg::ByteView one(&byte, 1);
    // Sending returns false both before open and after close; only between the two does the same
    // call succeed. UDP needs no listener on the target port for that.
    EXPECT_FALSE(allowed.send(std::span<const awg::ByteView>(&one, 1), *net::Endpoint::parse("127.0.0.1:9")));
    ASSERT_TRUE(allowed.open(0, [](std::size_t) {}));
    EXPECT_TRUE(allowed.send(std::span<const awg::ByteView>(&one, 1), *net::Endpoint::parse("127.0.0.1:9")));
    allowed.close();
    EXPECT_FALSE(allowed.send(std::span<const awg::ByteView>(&one, 1), *net::Endpoint::parse("127.0.0.1:9")));
}

// Runs failed starts, a full-mode engine, handovers, Close and a router-mode engine in turn on one
// descriptor. Each stage therefore also shows that the one before left the descriptor usable.
TEST(Engine, StartFailuresAndHandoverChecks) {
    const int fd = openTestTun("zavotest0", 1000);
    if (fd < 0) GTEST_SKIP() << "cannot create a TUN device here (needs root)";
    const Addresses addresses = parseAddressList("10.8.0.2");
    const Addresses dns = parseAddressList("10.8.0.1");
    // The policy picks the mode: "full" gives raw IP, while "sites" brings up router mode with its
    // own stacks.
    const auto full = policy(R"({"mode":"full"})");
    const auto sites = policy(R"({"mode":"sites","vpnDomains":["example.com"]})");

    // Rows spoil one argument of a start that would otherwise work, so the error identifies the
    // stage that refused. The bad tunnel address is paired with the sites policy because the
    // VPN-side stack, which has to own that address, belongs to router mode.
    struct Case {
        const char* name;
        int descriptor;
        std::string config;
        std::shared_ptr<const Policy> policy;
        ProtectFunction protect;
        const char* error;
        Addresses addresses;
    } cases[] = {
        {"not a TUN", 0, kConfig, full, &protectAll, kErrorOpenInterface, addresses},
        {"a tunnel address the VPN-side stack cannot own", fd, kConfig, sites, &protectAll, kErrorVPNStack,
         parseAddressList("0.0.0.0")},
        {"refused configuration", fd, "h1=5-9\nh2=6\n", full, &protectAll, kErrorConfiguration, addresses},
        {"sockets that cannot be protected", fd, kConfig, full, &protectNone, kErrorStartTransport, addresses},
        {"router mode, unprotected sockets", fd, kConfig, sites, &protectNone, kErrorStartTransport, addresses},
    };
    for (const auto& c : cases) {
        auto result = Engine::Start(c.descriptor, c.config, c.addresses, dns, {}, c.policy, c.protect);
        // Failure is reported twice over, by a null engine and by the error text, and both must
        // agree.
        EXPECT_FALSE(result.engine) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
    }

    auto started = Engine::Start(fd, kConfig, addresses, dns, {}, full, &protectAll);
    ASSERT_TRUE(started.engine) << started.error;
    // This reference is valid only while started owns the engine.
    Engine& engine = *started.engine;
    EXPECT_TRUE(engine.rawIP());
    EXPECT_EQ(engine.mtu(), 1280u);  // the reported 1000 is below the minimum
    EXPECT_EQ(engine.deviceMTU(), 1280u);  // the device in raw IP mode too
    EXPECT_FALSE(engine.vpnIPv6());
    EXPECT_TRUE(engine.Alive());
    // Starting publishes the first physical network itself, which takes the generation from 0 to
    // 1.
    EXPECT_EQ(engine.physical().current()->generation, 1u);

    const auto stats = engine.Stats();
    EXPECT_EQ(stats[0], 0);  // no handshake yet

    // Updates that must be refused. They include an endpoint with no peer named before it, a
    // well-formed key that is not the configured peer, a setting other than the endpoint for the
    // right peer, and a line without "=".
    struct Handover {
        const char* update;
        const char* error;
    } handovers[] = {
        {"", kErrorInvalidUpdate},
        {"endpoint=192.0.2.1:51820", kErrorNoPeer},
        {"public_key=020202\nendpoint=192.0.2.1:51820", kErrorInvalidPeer},
        {"public_key=0303030303030303030303030303030303030303030303030303030303030303", kErrorInvalidPeer},
        {"public_key=0202020202020202020202020202020202020202020202020202020202020202\nendpoint=nope",
         kErrorInvalidEndpoint},
        {"public_key=0202020202020202020202020202020202020202020202020202020202020202\n"
         "persistent_keepalive_interval=5",
         kErrorOnlyEndpoints},
        {"public_key", kErrorInvalidUpdate},
    };
    for (const auto& h : handovers) {
        // Rebind returns an empty optional on success, so "ok" stands for an update that was
        // wrongly accepted and makes the comparison fail.
        EXPECT_EQ(engine.Rebind({}, false, h.update).value_or("ok"), h.error) << h.update;
    }
    EXPECT_EQ(engine.physical().current()->generation, 1u);  // refused handovers change nothing

    // False means no error here: the right peer with a new endpoint is accepted, and the
    // generation moves from 1 to 2.
    EXPECT_FALSE(engine.Rebind({}, false, "public_key=" + kPeer + "\nendpoint=192.0.2.9:51820\n"));
    EXPECT_EQ(engine.physical().current()->generation, 2u);
    engine.SuspendNetwork();
    // Suspension marks the physical network unavailable, the state in which adopt turns
    // connections away.
    EXPECT_FALSE(engine.physical().current()->available);

    engine.Close();
    // A second Close must be harmless.
    engine.Close();
    EXPECT_FALSE(engine.Alive());
    // The key is the configured peer's, so the refusal comes from the closed engine and not from
    // the peer check.
    EXPECT_EQ(engine.Rebind({}, false, "public_key=" + kPeer).value_or("ok"), kErrorClosed);

    // Router mode: both stacks and the pump come up, and go away with Close.
    auto router = Engine::Start(fd, kConfig, parseAddressList("192.0.2.2, 2001:db8::2"), dns, {}, sites, &protectAll);
    ASSERT_TRUE(router.engine) << router.error;
    EXPECT_FALSE(router.engine->rawIP());
    EXPECT_TRUE(router.engine->vpnIPv6());
    EXPECT_EQ(router.engine->openConnections(), 0u);
    EXPECT_EQ(router.engine->slotsInUse(), 0);
    router.engine->Close();
    EXPECT_FALSE(router.engine->Alive());
    ::close(fd);
}

TEST(DirectDial, BoundToThePhysicalNetworkAndCutByUpdates) {
    asio::io_context loop;
    // Port 0 lets the kernel choose a free port, which is read back below for the dials.
    asio::ip::tcp::acceptor acceptor(loop, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    acceptor.async_accept([](std::error_code, asio::ip::tcp::socket) {});
    PhysicalState state({}, false);
    // Dials need an available network; the end of this test shows the error they give without one.
    state.update({}, false, true);

    // Runs one dial to completion on the calling thread, so the checks below read as plain
    // sequential code. The coroutine writes to out by reference while run_for is still on the
    // stack.
    auto dial = [&](ProtectFunction protect, Network network) {
        DialResult out;
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                out = co_await dialPhysical(state, protect, network, asio::ip::make_address("127.0.0.1"), port);
                loop.stop();  // the pending accept would keep the loop busy
            },
            asio::detached);
        // The previous dial ended with stop, and a stopped loop returns from run_for at once until
        // it is restarted.
        loop.restart();
        loop.run_for(std::chrono::seconds(5));
        return out;
    };

    // The protect function says no, so the dial fails with its own error and registers nothing
    // with the state.
    EXPECT_EQ(dial(&protectNone, Network::tcp).error, kErrorDirectProtection);
    setPhysicalInterfaceIndex(1);  // loopback stands in for the physical interface
    auto tcp = dial(&bindPhysicalSocket, Network::tcp);
    ASSERT_TRUE(tcp.connection) << tcp.error;
    auto udp = dial(&bindPhysicalSocket, Network::udp);
    ASSERT_TRUE(udp.connection) << udp.error;
    // dialPhysical registers what it opens: the TCP and UDP connections count, the refused dial
    // does not.
    EXPECT_EQ(state.connectionCount(), 2u);

    state.update({}, false, true);  // a handover: every direct connection goes
    // Gives handlers queued by the update a chance to run before the connections are examined.
    loop.restart();
    loop.run_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(tcp.connection->isOpen());
    EXPECT_FALSE(udp.connection->isOpen());
    EXPECT_EQ(state.connectionCount(), 0u);

    state.update({}, false, false);
    // The interface index and the protect function still work, so this error can come only from
    // the unavailable network.
    EXPECT_EQ(dial(&bindPhysicalSocket, Network::tcp).error, kErrorPhysicalUnavailable);
    setPhysicalInterfaceIndex(0);
}

// The device is set to 1000, and both the engine and the device it reads from must still report
// 1280, the smallest MTU IPv6 permits on a link.
TEST(Engine, RouterModeUsesTheMinimumMTUEverywhere) {
    const int fd = openTestTun("zavomtu9", 1000);
    if (fd < 0) GTEST_SKIP() << "cannot create a TUN device here (needs root)";
    const auto sites = policy(R"({"mode":"sites","vpnDomains":["example.com"]})");
    auto router = Engine::Start(fd, kConfig, parseAddressList("192.0.2.2"), parseAddressList("10.8.0.1"), {}, sites,
                                &protectAll);
    ASSERT_TRUE(router.engine) << router.error;
    EXPECT_EQ(router.engine->mtu(), 1280u);
    EXPECT_EQ(router.engine->deviceMTU(), 1280u);  // the VPN-side stack's
    router.engine->Close();
    ::close(fd);
}

TEST(Engine, RefusesATapOrATunWithoutPacketInformation) {
    const Addresses addresses = parseAddressList("10.8.0.2");
    const Addresses dns = parseAddressList("10.8.0.1");
    const auto sites = policy(R"({"mode":"sites","vpnDomains":["example.com"]})");
    // The first two rows differ from what the core can parse: a TAP carries Ethernet frames, and
    // IFF_NO_PI removes the 4-byte header before each packet. The virtio header is accepted.
    struct Case {
        const char* name;
        short flags;
        const char* error;
    } cases[] = {
        {"zavotap0", IFF_TAP, kErrorOpenInterface},
        {"zavonopi0", IFF_TUN | IFF_NO_PI, kErrorOpenInterface},
        {"zavovnet0", IFF_TUN | IFF_VNET_HDR, ""},
    };
    for (const auto& c : cases) {
        const int fd = openTestTun(c.name, 1400, c.flags);
        if (fd < 0) GTEST_SKIP() << "cannot create a TUN device here (needs root)";
        auto result = Engine::Start(fd, kConfig, addresses, dns, {}, sites, &protectAll);
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(result.engine != nullptr, *c.error == '\0') << c.name;
        if (result.engine) result.engine->Close();
        ::close(fd);
    }
}

// File status flags belong to the open file description, which duplicated descriptors share.
// Setting O_NONBLOCK on a duplicate would therefore change the caller's descriptor as well.
TEST(Engine, TheCallersDescriptorKeepsItsFlags) {
    const int fd = openTestTun("zavoflags0", 1400);
    if (fd < 0) GTEST_SKIP() << "cannot create a TUN device here (needs root)";
    const int before = ::fcntl(fd, F_GETFL);
    // The descriptor must start out blocking, or a switch to non-blocking could not be noticed.
    ASSERT_EQ(before & O_NONBLOCK, 0);
    // One pass in router mode and one in raw IP mode, since different code reads the descriptor in
    // each.
    for (const char* document : {R"({"mode":"sites","vpnDomains":["example.com"]})", R"({"mode":"full"})"}) {
        auto started = Engine::Start(fd, kConfig, parseAddressList("10.8.0.2"), parseAddressList("10.8.0.1"), {},
                                     policy(document), &protectAll);
        ASSERT_TRUE(started.engine) << started.error;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pump and the device are watching it
        // Checked while running as well as after Close, so setting the flag and restoring it later
        // would still fail.
        EXPECT_EQ(::fcntl(fd, F_GETFL), before) << document;
        started.engine->Close();
        EXPECT_EQ(::fcntl(fd, F_GETFL), before) << document;
    }
    ::close(fd);
}

TEST(Engine, StatisticsSurviveAFailedDescriptor) {
    const int fd = openTestTun("zavostat0", 1400);
    if (fd < 0) GTEST_SKIP() << "cannot create a TUN device here (needs root)";
    const auto sites = policy(R"({"mode":"sites","vpnDomains":["example.com"]})");
    auto started = Engine::Start(fd, kConfig, parseAddressList("10.8.0.2"), parseAddressList("10.8.0.1"), {}, sites,
                                 &protectAll);
    ASSERT_TRUE(started.engine) << started.error;
    Engine& engine = *started.engine;
    // Counters are set by hand, so no traffic is needed. In Stats they appear as VPN flows at
    // index 5, direct flows at 6 and direct received bytes at 3.
    engine.vpnFlows = 3;
    engine.directFlows = 2;
    engine.directRX = 1000;
    engine.directTX = 500;
    const auto before = engine.Stats();
    EXPECT_EQ(before[5], 3);

    // The interface goes away under the core: its next read fails.
    ASSERT_EQ(std::system("ip link delete zavostat0"), 0);
    // The engine notices the failed read on its own time, so the test polls for up to 3 seconds
    // instead of checking once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (engine.Alive() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(engine.Alive());
    const auto after = engine.Stats();
    EXPECT_EQ(after, before);  // handshake, bytes and flows are kept
    EXPECT_EQ(after[3], 1000);
    EXPECT_EQ(after[6], 2);
    engine.Close();
    ::close(fd);
}

TEST(Engine, CloseDestroysStuckFlowsWhileTheEngineStillExists) {
    const int fd = openTestTun("zavostuck0", 1400);
    if (fd < 0) GTEST_SKIP() << "cannot create a TUN device here (needs root)";
    const auto sites = policy(R"({"mode":"sites","vpnDomains":["example.com"]})");
    auto started = Engine::Start(fd, kConfig, parseAddressList("10.8.0.2"), parseAddressList("10.8.0.1"), {}, sites,
                                 &protectAll);
    ASSERT_TRUE(started.engine) << started.error;
    // Shared with the callback, which can then write its result safely even if it runs later than
    // expected.
    struct Seen {
        bool cleanedUp = false;
        bool objectsAlive = false;
    };
    auto seen = std::make_shared<Seen>();
    // The flow lasts 60 seconds, far beyond the time Close waits, so Close has to destroy it and
    // cannot simply see it finish.
    started.engine->spawnStuckFlowForTest(std::chrono::seconds(60), [seen](bool alive) {
        seen->cleanedUp = true;
        seen->objectsAlive = alive;
    });
    EXPECT_EQ(started.engine->slotsInUse(), 1);
    started.engine->Close();  // waits 5 s for the flow, which does not end
    // Both checks come before the engine is reset; otherwise cleanup done by the destructor would
    // pass for cleanup done by Close.
    EXPECT_TRUE(seen->cleanedUp) << "the stuck flow's frame outlived Close";
    EXPECT_TRUE(seen->objectsAlive) << "the stuck flow's cleanup ran after the engine's objects were gone";
    started.engine.reset();
    EXPECT_TRUE(seen->cleanedUp);
    ::close(fd);
}
