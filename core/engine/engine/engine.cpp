/*
 * Starts, hands over and closes the routing core. Start builds the device on a dedicated loop
 * thread, and callers on other threads reach that state through onLoop, which posts work and waits
 * for it. In raw IP mode the device owns the TUN; otherwise it owns a VPN-side stack and the TUN
 * is kept for the router. Rebind and SuspendNetwork change the physical network state together
 * with the transport, and Close takes everything down in an order that lets flow coroutines finish
 * before the objects they use go.
 */
#include "zavo/engine/engine.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cstring>

#include "zavo/awg/device_config.hpp"
#include "zavo/awg/linux_tun.hpp"
#include "zavo/awg/linux_udp.hpp"
#include "zavo/common/text.hpp"
#include "zavo/engine/dns.hpp"
#include "zavo/engine/dns_conversations.hpp"
#include "zavo/engine/task_registry.hpp"
#include "zavo/engine/vpn_stack.hpp"
#include "zavo/netstack/asio/adapters.hpp"
#include "zavo/netstack/stack.hpp"

namespace zavo::engine {

Addresses parseAddressList(std::string_view text) {
    Addresses out;
    for (std::string_view entry : text::split(text, ',')) {
        entry = text::trimWhitespace(entry);
        if (const auto address = net::IPAddress::parse(entry)) out.push_back(*address);
    }
    return out;
}

// The caller blocks until f has run, so f may capture the caller's locals by reference, and an
// exception thrown in f comes out of get here. The loop must be running, or the wait has no end.
template <typename F>
auto Engine::onLoop(F&& f) -> decltype(f()) {
    using Result = decltype(f());
    // On the loop's own thread, posting and waiting would deadlock, since the waiting thread is
    // the one that has to run the task.
    if (thread_.get_id() == std::this_thread::get_id()) return f();
    std::packaged_task<Result()> task(std::forward<F>(f));
    auto future = task.get_future();
    asio::post(loop_, [&task] { task(); });
    return future.get();
}

Engine::StartResult Engine::Start(int descriptor, const std::string& configuration, const Addresses& addresses,
                                  const Addresses& dnsServers, const Addresses& directDNSServers,
                                  std::shared_ptr<const Policy> policy, ProtectFunction protect) {
    std::unique_ptr<Engine> engine(new Engine());
    engine->policy_ = std::move(policy);
    engine->dnsServers_ = dnsServers;
    engine->directDNSServers_ = directDNSServers;

    // The engine works on its own duplicate of the descriptor.
    std::string error;
    // The loop's thread does not exist yet, so this can use the loop directly.
    auto tun = awg::LinuxTun::adopt(engine->loop_, descriptor, error);
    if (!tun) return {nullptr, kErrorOpenInterface};

    engine->physical_ = std::make_unique<PhysicalState>(directDNSServers, engine->policy_->DirectIPv6);
    engine->physical_->update(directDNSServers, engine->policy_->DirectIPv6, true);  // generation 1

    // From here on every failure closes the engine.
    engine->work_.emplace(asio::make_work_guard(engine->loop_));
    // The work guard keeps run from returning while no handler is pending. Without it the loop
    // could end before the first onLoop call, which would then wait forever.
    engine->thread_ = std::thread([e = engine.get()] {
        ScopedTask task("engine.loop", "running");
        e->loop_.run();
    });

    // Read the MTU now, because tun is moved away below. Values under 1280 are raised to it: 1000
    // becomes 1280, 1420 stays.
    const std::size_t reported = tun->mtu();
    engine->mtu_ = reported < 1280 ? 1280 : reported;
    engine->vpnIPv6_ = std::any_of(addresses.begin(), addresses.end(), [](const auto& a) { return a.v6; });
    engine->rawIP_ = engine->policy_->Mode == "full";

    engine->protect_ = protect;

    // The device and stacks are created on the loop thread, where they are used from then on. An
    // empty string means success, anything else is the error text for the caller.
    const std::string result = engine->onLoop([&]() -> std::string {
        std::unique_ptr<awg::PacketInterface> packets;
        if (engine->rawIP_) {
            packets = std::move(tun);
        } else {
            auto vpn = VPNStack::create(engine->loop_, addresses, engine->mtu_);
            if (!vpn.stack) return kErrorVPNStack;
            // The plain pointer has to be taken before ownership moves into packets and on into
            // the device; transport_ below is taken the same way.
            engine->vpn_ = vpn.stack.get();
            packets = std::move(vpn.stack);
            engine->actual_ = std::move(tun);
        }
        auto transport = std::make_unique<ProtectedTransport>(std::make_unique<awg::LinuxUDPTransport>(engine->loop_),
                                                              protect);
        engine->transport_ = transport.get();
        engine->awg_ = std::make_unique<awg::TunnelDevice>(engine->loop_, std::move(packets), std::move(transport),
                                                           awg::Logger{});
        if (!engine->awg_->ipcSet(configuration).ok()) return kErrorConfiguration;
        engine->awg_->disableRoaming();
        if (!engine->awg_->up()) return kErrorStartTransport;
        if (!engine->rawIP_) {
            engine->dns_ = engine->makeDNSService();
            return engine->startRouter();
        }
        return {};
    });
    // Closing here stops and joins the thread; the destructor's own Close then does nothing.
    if (!result.empty()) {
        engine->Close();
        return {nullptr, result};
    }
    return {std::move(engine), {}};
}

Engine::~Engine() { Close(); }

std::size_t Engine::openConnections() {
    return onLoop([this] { return flows_.size(); });
}

std::size_t Engine::deviceMTU() {
    return onLoop([this] { return awg_ ? awg_->engine().mtu() : std::size_t{0}; });
}

int Engine::slotsInUse() {
    return onLoop([this] { return slotsInUse_; });
}

std::size_t Engine::dnsConversations() {
    return onLoop([this] { return dnsConversations_ ? dnsConversations_->size() : std::size_t{0}; });
}


// Later calls do nothing, and a call made while the first is still running waits for it to finish.
void Engine::Close() {
    std::call_once(closed_, [this] {
        // Set before anything is taken down, so that Stats stops posting to a loop about to end.
        closeStarted_ = true;
        alive_ = false;
        if (physical_) physical_->update({}, false, false);
        // There is no thread when Start failed to adopt the descriptor; then only the resets at
        // the end apply.
        if (thread_.joinable()) {
            onLoop([this] {
                if (closing_) closing_->cancel();
                if (trimTimer_) trimTimer_->cancel();
                if (actual_) actual_->close();
                // Closing every connection wakes every flow, which then winds down.
                auto open = std::move(flows_);
                // A moved-from set has no guaranteed content, so it is emptied explicitly.
                // Iterating over the local set stays valid even if a flow is untracked from flows_
                // meanwhile.
                flows_.clear();
                for (const auto& c : open) c->close();
                if (driver_) driver_->stop();
                if (stack_) stack_->close();
                if (link_) link_->close();
                if (awg_) awg_->close();  // closes its packet interface (TUN or VPN stack) and the transport
                vpn_ = nullptr;
                return 0;
            });
            // Flow coroutines refer to the engine: let them finish first.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The loop must keep running during this wait, because the woken coroutines finish on
            // it. The wait ends after five seconds at most.
            while (tasks_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            work_.reset();
            loop_.stop();
            thread_.join();
            // A flow that did not wind down in time is still a suspended
            // coroutine frame held by a pending handler, and its cleanup
            // (untrack, the slot, its connections' close) touches flows_, the
            // stacks, the DNS service and the device. Destroy every such frame
            // now, while all of that still exists: shutting the loop down
            // destroys all pending handlers, and the frames with them, on this
            // thread (the loop's thread has ended). Left to the loop's own
            // destructor, they would be destroyed after the engine's members.
            loop_.destroyPendingHandlers();
        }
        // The loop thread has ended, so these can be released here without onLoop. physical_ is
        // left alone and lives as long as the engine, so physical() still works after Close.
        dns_.reset();
        dnsConversations_.reset();
        closing_.reset();
        trimTimer_.reset();
        awg_.reset();
        driver_.reset();
        stack_.reset();
        link_.reset();
        actual_.reset();
    });
}

std::array<int64_t, 7> Engine::Stats() {
    std::array<int64_t, 7> out{};
    std::string dump;
    bool ok = false;
    // A failed descriptor ends the engine's context, not its device: until
    // Close the last counters stay readable (the C layer reports "not running" beside them).
    if (thread_.joinable() && !closeStarted_) {
        // Only the dump is taken on the loop; parsing happens on the calling thread and does not
        // hold up traffic.
        std::tie(ok, dump) = onLoop([this] { return std::make_pair(awg_ != nullptr, awg_ ? awg_->ipcGet() : ""); });
    }
    if (!ok) return out;
    for (std::string_view line : text::split(dump, '\n')) {
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const int64_t value = text::parseSignedDecimal(line.substr(eq + 1)).value_or(0);
        // Bytes are summed over all peers, while the handshake is the latest of any: rx_bytes of
        // 100 and 250 give 350, handshake times 90 and 40 give 90.
        if (key == "rx_bytes") {
            out[1] += value;
        } else if (key == "tx_bytes") {
            out[2] += value;
        } else if (key == "last_handshake_time_sec") {
            out[0] = std::max(out[0], value);
        }
    }
    out[3] = directRX.load();
    out[4] = directTX.load();
    out[5] = vpnFlows.load();
    out[6] = directFlows.load();
    return out;
}

// The whole update is checked before anything changes, so a malformed one leaves the current
// transport running.
std::optional<std::string> Engine::Rebind(const Addresses& dns, bool ipv6, const std::string& update) {
    if (!alive_ || !awg_) return std::string(kErrorClosed);

    // Only peer endpoints may change in a handover.
    std::vector<awg::PublicKey> keys;
    const std::string_view trimmed = text::trimWhitespace(update);
    for (std::string_view line : text::split(trimmed, '\n')) {
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::string(kErrorInvalidUpdate);
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "endpoint") {
            if (!net::Endpoint::parse(value)) return std::string(kErrorInvalidEndpoint);
        } else if (key == "public_key") {
            awg::PublicKey publicKey{};
            // A key that is not valid hex fails first and never costs a trip to the loop.
            const bool known = awg::fromHex32(value, publicKey) &&
                               onLoop([&] { return awg_->engine().hasPeer(publicKey); });
            if (!known) return std::string(kErrorInvalidPeer);
            keys.push_back(publicKey);
        } else {
            return std::string(kErrorOnlyEndpoints);
        }
    }
    if (keys.empty()) return std::string(kErrorNoPeer);

    // The transport is down while the network state and the endpoints are replaced, so it never
    // runs with only one of them changed.
    onLoop([this] {
        awg_->closeTransport();
        return 0;
    });
    physical_->update(dns, ipv6, true);
    const bool applied = onLoop([&] { return awg_->ipcSet(update).ok(); });
    // There is no rollback to the old network: a failure from here on leaves the engine suspended,
    // and a later Rebind can bring it back.
    if (!applied) {
        SuspendNetwork();
        return std::string(kErrorUpdateRejected);
    }
    const bool reopened = onLoop([this] { return awg_->reopenTransport(); });
    if (!reopened) {
        SuspendNetwork();
        return std::string(kErrorRebindFailed);
    }
    onLoop([&] {
        // Peers named in the update get a new handshake, while the keepalives also reach those it
        // does not name.
        for (const auto& key : keys) awg_->sendHandshakeInitiation(key);
        awg_->sendKeepalivesToAll();
        return 0;
    });
    return std::nullopt;
}

// The device itself stays up with its configuration, which is what lets Rebind reopen the
// transport. After Close the device is gone and only the physical state is updated.
void Engine::SuspendNetwork() {
    physical_->update({}, false, false);
    if (awg_ && thread_.joinable()) {
        onLoop([this] {
            awg_->closeTransport();
            return 0;
        });
    }
}

}  // namespace zavo::engine
