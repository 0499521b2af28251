// Request and reply over a Connection, with exactly one answer per call.
//
// Each frame body starts with a kind byte and a 4-byte big-endian call number:
//   1 request, 2 reply, 3 unanswered (the serving side dropped the call),
// followed by the caller's payload.
//
//   auto channel = zavo::xpc::CallChannel::attach(connection);   // before resume()
//   // serving side:
//   channel->setRequestHandler([](zavo::xpc::Bytes request, zavo::xpc::CallChannel::Responder responder) {
//       responder.reply(answerFor(request));   // may move elsewhere and answer later, from any thread
//   });
//   // calling side:
//   channel->call(request, [](std::optional<zavo::xpc::Bytes> reply) { ... });
//
// The reply handler runs exactly once: with the reply, or with nothing when
// no reply can come (the connection ended, the other side dropped the call,
// or the request was over the size cap). A Responder destroyed without a
// reply answers "unanswered", so a caller is never left waiting by a bug on
// the serving side. A frame that breaks these rules ends the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zavo/xpc/connection.hpp"

namespace zavo::xpc {

// The call envelope, apart from the socket for tests and the fuzz target.
struct CallEnvelope {
    enum class Kind : std::uint8_t { request = 1, reply = 2, unanswered = 3 };
    static constexpr std::size_t headerSize = 5;

    Kind kind = Kind::request;
    std::uint32_t id = 0;
    Bytes payload;

    Bytes encode() const;
    static std::optional<CallEnvelope> decode(std::span<const std::uint8_t> body);
};

class CallChannel : public std::enable_shared_from_this<CallChannel> {
public:
    class Responder {
    public:
        Responder(Responder&& other) noexcept
            : connection_(std::move(other.connection_)), id_(other.id_), answered_(std::exchange(other.answered_, true)) {}
        Responder& operator=(Responder&&) = delete;
        Responder(const Responder&) = delete;
        ~Responder();
        // Sends the reply; false when already answered, when the reply is
        // over the connection's cap (the caller then gets "unanswered") or
        // when the connection is gone.
        bool reply(Bytes payload);

    private:
        friend class CallChannel;
        Responder(std::weak_ptr<Connection> connection, std::uint32_t id) : connection_(std::move(connection)), id_(id) {}
        std::weak_ptr<Connection> connection_;
        std::uint32_t id_;
        bool answered_ = false;
    };

    using RequestHandler = std::function<void(Bytes, Responder)>;
    using ReplyHandler = std::function<void(std::optional<Bytes>)>;

    // Takes over the connection's message handler; call before resume().
    static std::shared_ptr<CallChannel> attach(const std::shared_ptr<Connection>& connection);

    void setRequestHandler(RequestHandler handler);
    void call(Bytes request, ReplyHandler handler);

    const std::shared_ptr<Connection>& connection() const { return connection_; }
    std::size_t pendingCalls() const;

private:
    explicit CallChannel(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    void receive(Bytes body);
    void failAll();

    std::shared_ptr<Connection> connection_;
    mutable std::mutex mutex_;
    RequestHandler requestHandler_;
    std::map<std::uint32_t, ReplyHandler> pending_;
    std::uint32_t nextId_ = 1;
    bool closed_ = false;
};

}  // namespace zavo::xpc
