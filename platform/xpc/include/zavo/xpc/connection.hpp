// Local service transport: a Unix stream socket carrying length-prefixed
// frames (frame.hpp), the same type at both ends.
//
// Usage, service side:
//
//   zavo::xpc::Listener listener(io, "/run/zavo/example.sock",
//       {.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
//        .maxFrameSize = 64 * 1024},
//       [](const std::shared_ptr<zavo::xpc::Connection>& connection) {
//           if (connection->peer().uid != 0) return false;       // refused: closed at once
//           connection->setMessageHandler([weak = std::weak_ptr(connection)](zavo::xpc::Bytes body) {
//               if (auto c = weak.lock()) c->send(body);          // echo
//           });
//           connection->setInvalidationHandler([] { /* gone */ });
//           return true;                                          // accepted: the listener resumes it
//       });
//
// Client side:
//
//   std::error_code error;
//   auto connection = zavo::xpc::Connection::connect(io, path, {.maxFrameSize = 64 * 1024}, error);
//   connection->setMessageHandler(...);
//   connection->resume();
//   connection->send(bytes);
//   connection->sendAndClose(goodbye);   // last frame; closes once it is written
//
// Request and reply with exactly one answer per call: call_channel.hpp.
//
// Threads: every handler of a connection runs on that connection's strand
// (executor()), one at a time. send(), sendAndClose() and invalidate() may be
// called from any thread. A connection stays alive while it reads; after invalidation
// its handlers are dropped, so handlers may capture the connection.
//
// Ends of a connection: the peer closing (or dying) runs the interruption
// handler, then the invalidation handler. invalidate(), an oversized or
// malformed frame, a socket error, a peer that lets too many outgoing bytes
// pile up (Options::maxQueuedBytes) or the end of sendAndClose() run the
// invalidation handler only. Each runs at most once; nothing is delivered
// after them.
#pragma once

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <chrono>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "zavo/xpc/frame.hpp"
#include "zavo/xpc/peer_credentials.hpp"

namespace zavo::xpc {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Socket = asio::local::stream_protocol::socket;
    using Executor = asio::strand<asio::any_io_executor>;

    struct Options {
        // Largest frame body accepted or sent on this connection.
        std::size_t maxFrameSize = 64 * 1024;
        // Most bytes waiting to be written to the peer. A peer that sends
        // requests but does not read the answers would otherwise make us
        // buffer without end; past this the connection is invalidated. Never
        // less than one maximal frame (header included), whatever is set here.
        std::size_t maxQueuedBytes = 4 * 1024 * 1024;
        // A frame whose first byte has arrived must be complete within this
        // time, and a frame we send must be taken by the peer within it, or
        // the connection ends: a peer that trickles a large frame, or stops
        // reading, would otherwise hold its buffers for ever. Zero: no limit.
        std::chrono::milliseconds frameTimeout{0};
        // How long the connection may wait for a next frame, unless the
        // layer above holds it open (hold()). Zero: no limit.
        std::chrono::milliseconds idleTimeout{0};
        // Deliver one frame, then read nothing more until readNext(): a
        // peer gets one request in flight, and what it piles up waits in
        // its own socket rather than in our memory.
        bool oneFrameAtATime = false;
    };

    // Wraps a connected socket whose peer credentials were already read.
    static std::shared_ptr<Connection> adopt(Socket socket, PeerCredentials peer, Options options);
    // Connects to a listener at `path`. The peer credentials are those of the
    // process that listens. Nothing, with `error` set, on failure.
    static std::shared_ptr<Connection> connect(asio::io_context& io, const std::filesystem::path& path,
                                               Options options, std::error_code& error);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void setMessageHandler(std::function<void(Bytes)> handler);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);
    // Runs after the handlers above when the connection ends; for layers on
    // top (call_channel.hpp) that must not take the user's handler slots.
    void addCloseObserver(std::function<void()> observer);

    // Starts reading. Call once, after the handlers are set.
    void resume();
    // Queues one frame. False when the body is over the size cap, when the
    // connection is invalidated or closing (nothing is sent then), or when the
    // frame would take the queue past maxQueuedBytes: the connection is then
    // invalidated, since its peer is not reading.
    bool send(Bytes body);
    // Queues a last frame and invalidates the connection once it has been
    // written, or its write failed. From then on nothing more is sent or
    // delivered. False, with the connection invalidated at once, when the
    // frame cannot be queued (too large, or the queue is full); false alone
    // when the connection is already invalidated or closing.
    bool sendAndClose(Bytes body);
    // Ends the connection; idempotent.
    void invalidate();
    // With oneFrameAtATime: deliver the next frame once everything queued
    // for the peer so far has been written.
    void readNext();
    // While held, the idle timeout does not apply (a peer that waits for
    // events it subscribed to is not idle).
    void hold(bool held);

    bool valid() const;
    const PeerCredentials& peer() const { return peer_; }
    const Options& options() const { return options_; }
    Executor executor() const { return strand_; }

private:
    struct Handlers {
        std::function<void(Bytes)> message;
        std::function<void()> interruption;
        std::function<void()> invalidation;
        std::vector<std::function<void()>> observers;
    };

    Connection(Socket socket, PeerCredentials peer, Options options);
    void readMore();
    void deliver();
    void continueReading();  // strand
    void armTimer();         // strand
    struct Outgoing {
        Bytes frame;
        bool last = false;
    };

    bool enqueue(Bytes body, bool last);
    std::size_t queueCap() const;
    void writeNext();
    void end(bool byPeer);

    Socket socket_;
    Executor strand_;
    PeerCredentials peer_;
    Options options_;
    FrameDecoder decoder_;
    std::vector<std::uint8_t> readBuffer_;
    std::deque<Outgoing> writeQueue_;  // strand only
    bool writing_ = false;          // strand only
    bool resumed_ = false;          // strand only
    bool reading_ = false;          // strand only: a read is outstanding
    bool paused_ = false;           // strand only: a frame was delivered, readNext() not yet called
    bool resumeWhenWritten_ = false;  // strand only
    bool held_ = false;             // strand only
    enum class Waiting : uint8_t { none, frame, idle };
    Waiting waiting_ = Waiting::none;  // strand only: what the timer runs for
    asio::steady_timer timer_;
    asio::steady_timer writeTimer_;
    std::shared_ptr<Connection> keepAlive_;  // strand only: set while paused

    mutable std::mutex mutex_;
    Handlers handlers_;  // guarded by mutex_
    bool ended_ = false;            // guarded by mutex_
    bool closing_ = false;          // guarded by mutex_: sendAndClose() was called
    std::size_t queuedBytes_ = 0;   // guarded by mutex_: accepted by send(), not yet written
};

}  // namespace zavo::xpc
