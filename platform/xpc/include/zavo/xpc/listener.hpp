// A listening Unix stream socket for one local service (see connection.hpp
// for a usage example).
//
// The socket file is created with the given mode before anyone can connect:
// it is bound under a temporary name, given its mode, made to listen and only
// then renamed onto its path. A socket file left there by a process that has
// gone is replaced; a live listener on that path, or a file there that is not
// a socket, makes construction fail instead.
//
// Out of descriptors, the listener closes the connection it cannot take
// (with a descriptor kept spare for that) and pauses accepting for a moment,
// instead of spinning on a socket that stays readable.
#pragma once

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "zavo/xpc/connection.hpp"

namespace zavo::xpc {

class Listener {
public:
    struct Options {
        std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
        std::size_t maxFrameSize = 64 * 1024;
        // Per connection; see Connection::Options.
        std::size_t maxQueuedBytes = Connection::Options{}.maxQueuedBytes;
        std::chrono::milliseconds frameTimeout{0};
        std::chrono::milliseconds idleTimeout{0};
        bool oneFrameAtATime = false;
        // Connections open at once, in all and per peer uid; one over either
        // is closed as soon as it is accepted. Zero: no limit.
        std::size_t maxConnections = 0;
        std::size_t maxConnectionsPerUid = 0;
        // The connections it accepted end with the listener (their handlers
        // reach into whoever served them). Off: they live on until they end
        // by themselves, e.g. to send the answers of calls still running.
        bool endConnectionsWithListener = true;
    };
    // Sees every new connection, with its peer credentials, before anything
    // is read from it. Return true to accept (the listener then resumes it) or
    // false to refuse (the connection is closed at once).
    using AcceptHandler = std::function<bool(const std::shared_ptr<Connection>&)>;

    // Throws std::system_error when the socket cannot be set up.
    Listener(asio::io_context& io, std::filesystem::path path, Options options, AcceptHandler accept);
    // Stops accepting and removes the socket file if it is still ours. Destroy
    // on the io_context's thread, or while it is not running.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    struct State;
    std::filesystem::path path_;
    std::shared_ptr<State> state_;
};

}  // namespace zavo::xpc
