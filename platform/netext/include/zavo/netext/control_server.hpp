// The service side of the control socket: one ControlSession per connected
// peer, speaking control_protocol.hpp to the session manager on behalf of the
// peer's uid, and the listener that creates them.
//
// The uid comes from the kernel (SO_PEERCRED, read when the peer connected),
// never from a message, so a peer can only ever act as itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "zavo/netext/session_manager.hpp"

namespace zavo::xpc {
class Listener;
}

namespace zavo::netext {

// Runs on the session manager's executor: `receive` must be called there, and
// `send` and `sendAndClose` are called there. `sendAndClose` sends a last
// message and closes the connection once it has been written.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
public:
    ControlSession(TunnelSessionManager& manager, uid_t peer, std::function<void(std::string)> send,
                   std::function<void(std::string)> sendAndClose);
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

    TunnelSessionManager& manager_;
    uid_t peer_;
    std::function<void(std::string)> send_;
    std::function<void(std::string)> sendAndClose_;
    std::optional<TunnelSessionManager::SubscriptionID> subscription_;
    bool closed_ = false;
};

class ControlServer {
public:
    // Room for a few of the largest answers.
    static constexpr std::size_t defaultMaxQueuedBytes = 4 * control::maxFrameBytes;

    // Listens on `socketPath` (mode 0666: every local user may connect; what
    // each may do is decided per uid). `io` must run on one thread, which is
    // also the manager's executor. Throws std::system_error when the socket
    // cannot be set up. A peer that lets more than `maxQueuedBytes` of answers
    // pile up unread loses its connection.
    ControlServer(asio::io_context& io, std::filesystem::path socketPath, TunnelSessionManager& manager,
                  std::size_t maxQueuedBytes = defaultMaxQueuedBytes);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

private:
    std::unique_ptr<xpc::Listener> listener_;
};

}  // namespace zavo::netext
