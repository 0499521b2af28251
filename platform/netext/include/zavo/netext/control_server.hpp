// The service side of the control socket: one ControlSession per connected
// peer, speaking control_protocol.hpp to the session manager on behalf of the
// peer's uid, and the listener that creates them.
//
// The uid comes from the kernel (SO_PEERCRED, read when the peer connected),
// never from a message, so a peer can only ever act as itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include "zavo/netext/authorization.hpp"
#include "zavo/netext/session_manager.hpp"

namespace zavo::xpc {
class Listener;
}

namespace zavo::netext {

// Flow control towards the connection: `readNext` lets the next request in
// once the answer to this one has been written; `hold` keeps an idle
// connection open while the peer waits for events or a late answer.
struct ControlSessionFlow {
    std::function<void()> readNext = [] {};
    std::function<void(bool)> hold = [](bool) {};
};

// What one local user can hold of the service: a few connections (an app and
// some command lines use one each), each with one request in flight, a frame
// that must arrive whole (or be taken by the peer) within a few seconds, and
// a connection that asks nothing (and waits for no event) closed after a
// minute.
struct ControlLimits {
    std::size_t connectionsPerUid = 16;
    std::size_t connections = 128;
    std::chrono::milliseconds frameTimeout = std::chrono::seconds(10);
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
};

// The machine's one set of service preferences: whose they are, for which
// of their configurations.
struct HeldPreferences {
    uid_t owner = 0;
    std::string identifier;
    control::ServicePreferences values;
    friend bool operator==(const HeldPreferences&, const HeldPreferences&) = default;
};

// What the service itself keeps beside the session manager; each may be
// empty (then preferences cannot be set and a diagnosis tells nothing).
// All are called on the manager's executor.
struct ServiceHooks {
    std::function<std::optional<HeldPreferences>()> heldPreferences;
    // Stores the new set (nothing: none); an error text on failure.
    std::function<std::optional<std::string>(const std::optional<HeldPreferences>&)> holdPreferences;
    // What the system can tell `caller` about the guard and the applied
    // settings; `done` may be called later, on any thread.
    std::function<void(uid_t caller, std::function<void(control::Diagnosis)> done)> diagnose;
};

// Runs on the session manager's executor: `receive` must be called there, and
// `send` and `sendAndClose` are called there. `sendAndClose` sends a last
// message and closes the connection once it has been written.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
public:
    using Flow = ControlSessionFlow;

    // Starting a tunnel, and stopping another user's, is up to `authorizer`
    // about `peer`; `executor` is the manager's, where its answers return.
    ControlSession(TunnelSessionManager& manager, TunnelAuthorizer& authorizer, asio::any_io_executor executor,
                   PeerProcess peer, std::function<void(std::string)> send,
                   std::function<void(std::string)> sendAndClose, Flow flow = {},
                   const ServiceHooks* hooks = nullptr);
    ~ControlSession();
    ControlSession(const ControlSession&) = delete;
    ControlSession& operator=(const ControlSession&) = delete;

    // One frame body from the peer. A body that does not decode is answered
    // with a malformed-request error (id 0) and the session closes; nothing
    // after it is read.
    void receive(std::string_view body);
    // The peer is gone: drops its subscription; answers still pending go nowhere.
    void end();

private:
    void reply(control::Reply reply);
    void updateHold();
    // Answers `id` once the authorizer has decided, with what `allowed` runs.
    void whenAuthorized(uint64_t id, AuthorizedAction action, std::function<std::optional<PlatformError>()> allowed);
    // setPreferences; answered at once or once the authorizer decided.
    void setPreferences(control::Request& request);
    std::optional<PlatformError> holdPreferences(const std::string& identifier,
                                                 const control::ServicePreferences& values);
    void diagnose(uint64_t id);

    TunnelSessionManager& manager_;
    TunnelAuthorizer& authorizer_;
    asio::any_io_executor executor_;
    PeerProcess process_;
    uid_t peer_;
    std::function<void(std::string)> send_;
    std::function<void(std::string)> sendAndClose_;
    Flow flow_;
    const ServiceHooks* hooks_;
    std::optional<TunnelSessionManager::SubscriptionID> subscription_;
    // One provider message at a time: its answer comes later, so the next
    // request is let in before it; a second one meanwhile gets "no data".
    bool messagePending_ = false;
    bool closed_ = false;
};

class ControlServer {
public:
    // Room for a few of the largest answers.
    static constexpr std::size_t defaultMaxQueuedBytes = 4 * control::maxFrameBytes;

    using Limits = ControlLimits;

    // Listens on `socketPath` (mode 0666: every local user may connect; what
    // each may do is decided per uid). `io` must run on one thread, which is
    // also the manager's executor. Throws std::system_error when the socket
    // cannot be set up. A peer that lets more than `maxQueuedBytes` of answers
    // pile up unread loses its connection.
    ControlServer(asio::io_context& io, std::filesystem::path socketPath, TunnelSessionManager& manager,
                  TunnelAuthorizer& authorizer, std::size_t maxQueuedBytes = defaultMaxQueuedBytes,
                  Limits limits = Limits{}, const ServiceHooks* hooks = nullptr);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

private:
    std::unique_ptr<xpc::Listener> listener_;
};

}  // namespace zavo::netext
