/*
 * Runs one framed stream socket, with its reads, writes, timers and handlers serialised on a
 * strand. Incoming bytes go from readMore() through the decoder to deliver(), which calls the
 * message handler, and continueReading() then decides whether to read again. Outgoing frames are
 * counted and admitted by enqueue() on the calling thread, then queued on the strand, where
 * writeNext() writes them one by one. mutex_ guards what other threads touch: the handlers, the
 * ended and closing flags and the byte count. Failures, timeouts and requested closes all finish
 * in end(), which acts once.
 */
#include "zavo/xpc/connection.hpp"

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>

namespace zavo::xpc {

namespace {
// Upper limit of a single read, not of a frame: a 64 KiB body with its header needs at least five
// reads, and the decoder joins the pieces.
constexpr std::size_t readChunk = 16 * 1024;
}

// Members initialise in declaration order: strand_ takes its executor from socket_, and both
// timers take theirs from strand_, so those declarations must keep their order.
Connection::Connection(Socket socket, PeerCredentials peer, Options options)
    : socket_(std::move(socket)),
      strand_(asio::make_strand(socket_.get_executor())),
      peer_(std::move(peer)),
      options_(options),
      decoder_(options.maxFrameSize),
      readBuffer_(readChunk),
      timer_(strand_),
      writeTimer_(strand_) {}

Connection::~Connection() = default;

// Built with new because the constructor is private and make_shared could not reach it. Ownership
// by shared_ptr is required: the asynchronous steps call shared_from_this().
std::shared_ptr<Connection> Connection::adopt(Socket socket, PeerCredentials peer, Options options) {
    return std::shared_ptr<Connection>(new Connection(std::move(socket), std::move(peer), options));
}

std::shared_ptr<Connection> Connection::connect(asio::io_context& io, const std::filesystem::path& path,
                                                Options options, std::error_code& error) {
    // A local socket, so the early returns below close it. The connect itself blocks the caller.
    Socket socket(io);
    socket.connect(asio::local::stream_protocol::endpoint(path.string()), error);
    if (error) {
        return nullptr;
    }
    auto peer = PeerCredentials::fromSocket(socket.native_handle(), error);
    if (!peer) {
        return nullptr;
    }
    return adopt(std::move(socket), std::move(*peer), options);
}

void Connection::setMessageHandler(std::function<void(Bytes)> handler) {
    std::lock_guard lock(mutex_);
    // After the end a handler is dropped, not stored; one that captures the connection would
    // otherwise recreate the ownership cycle that end() broke. The two setters below follow the
    // same rule.
    if (!ended_) {
        handlers_.message = std::move(handler);
    }
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (!ended_) {
        handlers_.interruption = std::move(handler);
    }
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (!ended_) {
        handlers_.invalidation = std::move(handler);
    }
}

void Connection::addCloseObserver(std::function<void()> observer) {
    std::unique_lock lock(mutex_);
    // Tested and stored under one lock, so an observer is either in the list end() takes or posted
    // below, and is not lost between the two.
    if (!ended_) {
        handlers_.observers.push_back(std::move(observer));
        return;
    }
    lock.unlock();
    asio::post(strand_, std::move(observer));
}

bool Connection::valid() const {
    std::lock_guard lock(mutex_);
    return !ended_;
}

void Connection::resume() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        // A second resume() would start a second read into the same buffer.
        if (self->resumed_ || !self->valid()) {
            return;
        }
        self->resumed_ = true;
        // Armed before the first byte, so a peer that connects and stays silent also meets the
        // idle limit.
        self->armTimer();
        self->readMore();
    });
}

void Connection::readMore() {
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(readBuffer_),
        asio::bind_executor(strand_, [self = shared_from_this()](std::error_code error, std::size_t count) {
            self->reading_ = false;
            if (!self->valid()) {
                return;
            }
            if (error) {
                const bool byPeer = error == asio::error::eof || error == asio::error::connection_reset ||
                                    error == asio::error::broken_pipe;
                self->end(byPeer);
                return;
            }
            if (!self->decoder_.feed(std::span<const std::uint8_t>(self->readBuffer_.data(), count))) {
                self->end(false);
                return;
            }
            self->continueReading();
        }));
}

// Delivers what the decoder holds (one frame when oneFrameAtATime), then
// reads on unless paused.
void Connection::continueReading() {
    // The handlers run inside this call and may end the connection, hence the check that follows.
    deliver();
    if (!valid()) {
        return;
    }
    armTimer();
    if (!paused_ && !reading_) {
        readMore();
    }
}

void Connection::armTimer() {
    Waiting wanted = Waiting::none;
    // deliver() has taken out the complete frames, so bytes left while not paused belong to an
    // unfinished one. With no frame limit set, such bytes leave the timer off, even if an idle
    // limit exists.
    if (!paused_ && decoder_.buffered() > 0) {
        wanted = options_.frameTimeout.count() > 0 ? Waiting::frame : Waiting::none;
    } else if (!paused_ && !held_ && options_.idleTimeout.count() > 0) {
        wanted = Waiting::idle;
    }
    // A frame's time runs from its first byte, not from its latest one.
    if (wanted == waiting_ && wanted != Waiting::idle) {
        return;
    }
    waiting_ = wanted;
    if (wanted == Waiting::none) {
        timer_.cancel();
        return;
    }
    timer_.expires_after(wanted == Waiting::frame ? options_.frameTimeout : options_.idleTimeout);
    // Holds only a weak pointer, so a running timer does not prolong the connection's life. A wait
    // that had already expired can still complete without error after re-arming; a changed
    // waiting_ marks it as stale.
    timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this(), wanted](std::error_code error) {
        auto self = weak.lock();
        if (error || !self || self->waiting_ != wanted) {
            return;
        }
        self->end(false);
    }));
}

void Connection::readNext() {
    // Posted: called from a message handler it must not recurse into the next one.
    asio::post(strand_, [self = shared_from_this()] {
        if (!self->paused_ || !self->valid()) {
            return;
        }
        // Answers are still going out: writeNext() will resume reading when the queue runs empty.
        if (self->writing_ || !self->writeQueue_.empty()) {
            self->resumeWhenWritten_ = true;
            return;
        }
        self->paused_ = false;
        self->keepAlive_.reset();
        self->continueReading();
    });
}

void Connection::hold(bool held) {
    asio::dispatch(strand_, [self = shared_from_this(), held] {
        if (self->held_ == held || !self->valid()) {
            return;
        }
        self->held_ = held;
        // Releasing the hold starts a full idle period; taking it stops an idle timer that is
        // running.
        self->armTimer();
    });
}

void Connection::deliver() {
    while (valid() && !paused_) {
        auto body = decoder_.next();
        if (!body) {
            return;
        }
        if (options_.oneFrameAtATime) {
            // No read is outstanding while paused; this keeps the connection
            // alive until readNext() or its end.
            paused_ = true;
            keepAlive_ = shared_from_this();
        }
        std::function<void(Bytes)> handler;
        {
            std::lock_guard lock(mutex_);
            // Closing: the frames are still taken off the decoder, so its
            // buffer stays small, but nobody sees them.
            if (!closing_) {
                // Copied, and called after the lock is released: the handler may call send(),
                // which locks mutex_, or end the connection, which empties handlers_ while it is
                // still running.
                handler = handlers_.message;
            }
        }
        if (handler) {
            handler(std::move(*body));
        }
    }
}

bool Connection::send(Bytes body) { return enqueue(std::move(body), false); }

bool Connection::sendAndClose(Bytes body) { return enqueue(std::move(body), true); }

std::size_t Connection::queueCap() const {
    // With maxQueuedBytes at 1000 and bodies up to 65536, the cap is 65540, so a permitted frame
    // fits into an empty queue.
    return std::max(options_.maxQueuedBytes, frameHeaderSize + options_.maxFrameSize);
}

bool Connection::enqueue(Bytes body, bool last) {
    if (body.size() > options_.maxFrameSize) {
        // Refused without cost; a last frame that cannot go still ends the
        // connection, as the caller asked.
        if (last) {
            invalidate();
        }
        return false;
    }
    auto frame = encodeFrame(body);
    bool full = false;
    {
        std::lock_guard lock(mutex_);
        if (ended_ || closing_) {
            return false;
        }
        // Counted here rather than on the strand, so frames still on their
        // way to the strand are held to the cap too.
        if (queuedBytes_ + frame.size() > queueCap()) {
            full = true;
        } else {
            queuedBytes_ += frame.size();
            // Set together with the admission, so no later frame can be accepted behind the last
            // one.
            closing_ = last;
        }
    }
    if (full) {
        // The peer stopped reading what it asked for: cut it off rather than
        // buffer for it without end.
        invalidate();
        return false;
    }
    // Off the strand this runs later, so the connection may have ended meanwhile. A true result
    // means accepted, not written.
    asio::dispatch(strand_, [self = shared_from_this(), frame = std::move(frame), last]() mutable {
        if (!self->valid()) {
            return;
        }
        self->writeQueue_.push_back({std::move(frame), last});
        if (!self->writing_) {
            self->writeNext();
        }
    });
    return true;
}

void Connection::writeNext() {
    if (writeQueue_.empty() || !valid()) {
        writing_ = false;
        writeTimer_.cancel();
        if (resumeWhenWritten_ && valid()) {
            resumeWhenWritten_ = false;
            paused_ = false;
            // Holds the connection until this returns, and leaves keepAlive_ free for deliver() to
            // set again if the next frame pauses it.
            auto self = std::move(keepAlive_);
            continueReading();
        }
        return;
    }
    writing_ = true;
    if (options_.frameTimeout.count() > 0) {
        // Restarted for each frame, so the limit applies to one write and not to the whole queue.
        writeTimer_.expires_after(options_.frameTimeout);
        writeTimer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](std::error_code error) {
            if (auto self = weak.lock(); self && !error && self->writing_) self->end(false);
        }));
    }
    // One write at a time, as overlapping ones could mix their bytes. Frames queued meanwhile use
    // push_back, which leaves references to existing deque elements intact.
    asio::async_write(socket_, asio::buffer(writeQueue_.front().frame),
                      asio::bind_executor(strand_, [self = shared_from_this()](std::error_code error, std::size_t) {
                          // end() has emptied writeQueue_, so front() must not be touched.
                          if (!self->valid()) {
                              return;
                          }
                          const bool last = self->writeQueue_.front().last;
                          {
                              std::lock_guard lock(self->mutex_);
                              self->queuedBytes_ -= self->writeQueue_.front().frame.size();
                          }
                          self->writeQueue_.pop_front();
                          if (error) {
                              self->writing_ = false;
                              self->end(error == asio::error::broken_pipe || error == asio::error::connection_reset);
                              return;
                          }
                          if (last) {
                              self->writing_ = false;
                              self->end(false);
                              return;
                          }
                          self->writeNext();
                      }));
}

void Connection::invalidate() {
    // On the strand this runs at once, so the invalidation handler may run before invalidate()
    // returns.
    asio::dispatch(strand_, [self = shared_from_this()] { self->end(false); });
}

void Connection::end(bool byPeer) {
    Handlers handlers;
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
        // Set before anything else, so a handler below that calls send() or invalidate() finds the
        // connection ended and does not get here twice.
        ended_ = true;
        handlers = std::move(handlers_);
        // A moved-from std::function has an unspecified value; the assignment makes sure no
        // captures stay behind.
        handlers_ = {};
    }
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    writeQueue_.clear();
    waiting_ = Waiting::none;
    timer_.cancel();
    writeTimer_.cancel();
    auto self = std::move(keepAlive_);  // released as this returns
    // Called without the lock, from the local copy; that copy releases the captures when this
    // returns.
    if (byPeer && handlers.interruption) {
        handlers.interruption();
    }
    if (handlers.invalidation) {
        handlers.invalidation();
    }
    for (auto& observer : handlers.observers) {
        observer();
    }
}

}  // namespace zavo::xpc
