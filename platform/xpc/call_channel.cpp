/*
 * Pairs requests with replies over one Connection, using a number that call() assigns and the
 * answering side sends back. call() stores the reply handler in pending_ and sends the request;
 * receive() decodes an incoming body and either gives the request handler a Responder or takes the
 * matching entry out of pending_ and runs it. failAll() empties pending_ when the connection ends.
 * Whichever path removes an entry under mutex_ is the one that answers it, which keeps answers to
 * one per call. Handlers run with mutex_ released, so they may call back into the channel.
 */
#include "zavo/xpc/call_channel.hpp"

#include <asio/post.hpp>

namespace zavo::xpc {

Bytes CallEnvelope::encode() const {
    Bytes body;
    body.reserve(headerSize + payload.size());
    body.push_back(static_cast<std::uint8_t>(kind));
    // Most significant byte first: id 258 goes out as 0, 0, 1, 2.
    body.push_back(static_cast<std::uint8_t>(id >> 24));
    body.push_back(static_cast<std::uint8_t>(id >> 16));
    body.push_back(static_cast<std::uint8_t>(id >> 8));
    body.push_back(static_cast<std::uint8_t>(id));
    body.insert(body.end(), payload.begin(), payload.end());
    return body;
}

std::optional<CallEnvelope> CallEnvelope::decode(std::span<const std::uint8_t> body) {
    if (body.size() < headerSize) {
        return std::nullopt;
    }
    CallEnvelope envelope;
    switch (body[0]) {
    case 1: envelope.kind = Kind::request; break;
    case 2: envelope.kind = Kind::reply; break;
    case 3: envelope.kind = Kind::unanswered; break;
    default: return std::nullopt;
    }
    envelope.id = (std::uint32_t{body[1]} << 24) | (std::uint32_t{body[2]} << 16) | (std::uint32_t{body[3]} << 8) |
                  std::uint32_t{body[4]};
    // An unanswered envelope is the bare five-byte header; trailing bytes make it malformed.
    if (envelope.kind == Kind::unanswered && body.size() != headerSize) {
        return std::nullopt;
    }
    envelope.payload.assign(body.begin() + headerSize, body.end());
    return envelope;
}

CallChannel::Responder::~Responder() {
    // A moved-from Responder also has answered_ set, so handing one on sends nothing.
    if (answered_) {
        return;
    }
    answered_ = true;
    if (auto connection = connection_.lock()) {
        connection->send(CallEnvelope{CallEnvelope::Kind::unanswered, id_, {}}.encode());
    }
}

bool CallChannel::Responder::reply(Bytes payload) {
    if (answered_) {
        return false;
    }
    auto connection = connection_.lock();
    if (!connection) {
        answered_ = true;
        return false;
    }
    // With a cap of 65536 the largest payload is 65531 bytes. answered_ stays false here, so a
    // shorter reply may still be tried.
    if (CallEnvelope::headerSize + payload.size() > connection->options().maxFrameSize) {
        return false;  // the destructor tells the caller
    }
    answered_ = true;
    return connection->send(CallEnvelope{CallEnvelope::Kind::reply, id_, std::move(payload)}.encode());
}

std::shared_ptr<CallChannel> CallChannel::attach(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<CallChannel> channel(new CallChannel(connection));
    // The connection holds the channel through its handlers until it ends;
    // then its handlers are dropped and the cycle with them.
    connection->setMessageHandler([channel](Bytes body) { channel->receive(std::move(body)); });
    // If the connection has already ended, this posts failAll() instead of storing it, so closed_
    // still gets set.
    connection->addCloseObserver([channel] { channel->failAll(); });
    return channel;
}

void CallChannel::setRequestHandler(RequestHandler handler) {
    std::lock_guard lock(mutex_);
    requestHandler_ = std::move(handler);
}

std::size_t CallChannel::pendingCalls() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void CallChannel::call(Bytes request, ReplyHandler handler) {
    std::uint32_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            // After 4294967295 the counter wraps to 0, which is skipped because 0 means "closed"
            // below. Numbers still waiting for a reply are skipped too.
            while (nextId_ == 0 || pending_.count(nextId_) != 0) {
                ++nextId_;
            }
            id = nextId_++;
            // Stored before sending, since the reply can arrive on the strand before send()
            // returns.
            pending_.emplace(id, std::move(handler));
        }
    }
    if (id == 0) {
        // Already closed: answer on the strand like every other outcome.
        asio::post(connection_->executor(), [handler = std::move(handler)] { handler(std::nullopt); });
        return;
    }
    if (CallEnvelope::headerSize + request.size() > connection_->options().maxFrameSize ||
        !connection_->send(CallEnvelope{CallEnvelope::Kind::request, id, std::move(request)}.encode())) {
        ReplyHandler taken;
        {
            std::lock_guard lock(mutex_);
            // A send() that invalidated the connection may already have let failAll() take the
            // handler; then nothing is found here and it is not run twice.
            if (auto it = pending_.find(id); it != pending_.end()) {
                taken = std::move(it->second);
                pending_.erase(it);
            }
        }
        if (taken) {
            asio::post(connection_->executor(), [taken = std::move(taken)] { taken(std::nullopt); });
        }
    }
}

void CallChannel::receive(Bytes body) {
    auto envelope = CallEnvelope::decode(body);
    if (!envelope) {
        connection_->invalidate();
        return;
    }
    if (envelope->kind == CallEnvelope::Kind::request) {
        RequestHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = requestHandler_;
        }
        // Without a request handler this is destroyed on return, which tells the caller
        // "unanswered".
        Responder responder(connection_, envelope->id);
        if (handler) {
            handler(std::move(envelope->payload), std::move(responder));
        }
        return;
    }
    ReplyHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (auto it = pending_.find(envelope->id); it != pending_.end()) {
            handler = std::move(it->second);
            pending_.erase(it);
        }
    }
    if (!handler) {
        // A reply nobody asked for (or a second one): the peer is broken.
        connection_->invalidate();
        return;
    }
    if (envelope->kind == CallEnvelope::Kind::reply) {
        handler(std::move(envelope->payload));
    } else {
        handler(std::nullopt);
    }
}

void CallChannel::failAll() {
    std::map<std::uint32_t, ReplyHandler> pending;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock as the swap, so a concurrent call() either has its entry in the
        // swapped map or sees closed_.
        closed_ = true;
        pending.swap(pending_);
        requestHandler_ = nullptr;
    }
    for (auto& [id, handler] : pending) {
        handler(std::nullopt);
    }
}

}  // namespace zavo::xpc
