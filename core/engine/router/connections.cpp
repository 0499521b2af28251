/*
 * Puts netstack streams, netstack datagram flows and physical sockets behind one Connection
 * interface, and implements the buffer that the relay loops read through. The netstack wrappers
 * pass calls on, while the socket wrapper stores its deadlines and races a timer itself.
 * CopyBuffer first waits for readability and then allocates and reads, so a quiet flow holds no
 * buffer. Failures travel as error codes in the results.
 */
#include "zavo/engine/connections.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace zavo::engine {

namespace {

// Completions arrive as tuples with the error code inside, so a failed operation does not throw
// through the coroutine.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

class StackStream final : public Connection {
public:
    explicit StackStream(std::shared_ptr<netstack::StreamConnection> c) : c_(std::move(c)) {}
    // Runs after an explicit close() too, so the endpoint can be closed more than once.
    ~StackStream() override { c_->close(); }
    asio::awaitable<IOResult> read(std::span<uint8_t> out) override { return c_->read(out); }
    asio::awaitable<std::error_code> waitReadable() override { return c_->waitReadable(); }
    asio::awaitable<IOResult> write(std::span<const uint8_t> data) override { return c_->write(data); }
    void setReadDeadline(std::optional<SteadyTime> d) override { c_->setReadDeadline(d); }
    void setWriteDeadline(std::optional<SteadyTime> d) override { c_->setWriteDeadline(d); }
    // Ends the sending side alone; reading goes on, which lets replies arrive after the
    // application has finished sending.
    bool closeWrite() override {
        c_->closeWrite();
        return true;
    }
    void close() override { c_->close(); }

private:
    std::shared_ptr<netstack::StreamConnection> c_;
};

class StackDatagram final : public Connection {
public:
    explicit StackDatagram(std::shared_ptr<netstack::DatagramConnection> c) : c_(std::move(c)) {}
    ~StackDatagram() override { c_->close(); }
    asio::awaitable<IOResult> read(std::span<uint8_t> out) override { return c_->read(out); }
    asio::awaitable<std::error_code> waitReadable() override { return c_->waitReadable(); }
    asio::awaitable<IOResult> write(std::span<const uint8_t> data) override { return c_->write(data); }
    void setReadDeadline(std::optional<SteadyTime> d) override { c_->setReadDeadline(d); }
    void setWriteDeadline(std::optional<SteadyTime> d) override { c_->setWriteDeadline(d); }
    // Datagrams have no half-close: false tells the caller that nothing was shut, and the flow
    // ends through close().
    bool closeWrite() override { return false; }
    void close() override { c_->close(); }

private:
    std::shared_ptr<netstack::DatagramConnection> c_;
};

// A socket on the physical network. Each operation races its deadline; the
// losing side is cancelled on its own, so one direction's deadline never
// disturbs the other direction's pending operation.
class Direct final : public Connection {
public:
    explicit Direct(std::shared_ptr<DirectConnection> c) : c_(std::move(c)) {}
    ~Direct() override { c_->close(); }

    asio::awaitable<IOResult> read(std::span<uint8_t> out) override {
        const auto buffer = asio::buffer(out.data(), out.size());
        // A null tcp() means the connection is UDP. The TCP read returns whatever has arrived and
        // does not wait to fill the buffer.
        if (auto* s = c_->tcp()) co_return co_await withDeadline(readDeadline_, s->async_read_some(buffer, kTuple));
        co_return co_await withDeadline(readDeadline_, c_->udp()->async_receive(buffer, kTuple));
    }

    asio::awaitable<std::error_code> waitReadable() override {
        using namespace asio::experimental::awaitable_operators;
        // A busy flow finds bytes already there: one ioctl, no loop turn.
        std::error_code ignored;
        // Bytes already there win even over a deadline that has passed. A failed query gives 0,
        // like an empty socket, and falls through to the wait.
        if (auto* s = c_->tcp(); s && s->available(ignored) > 0) co_return std::error_code{};
        if (auto* s = c_->udp(); s && s->available(ignored) > 0) co_return std::error_code{};
        auto wait = [this] {
            if (auto* s = c_->tcp()) return s->async_wait(asio::socket_base::wait_read, kTuple);
            return c_->udp()->async_wait(asio::socket_base::wait_read, kTuple);
        };
        if (!readDeadline_) {
            auto [ec] = co_await wait();
            co_return ec;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, *readDeadline_);
        // Errors come as values, so a socket error also ends the race at once instead of leaving
        // the timer to run out.
        auto outcome = co_await (wait() || timer.async_wait(kTuple));
        if (outcome.index() == 1) co_return make_error_code(netstack::Errc::deadlineExceeded);
        co_return std::get<0>(std::get<0>(outcome));
    }

    asio::awaitable<IOResult> write(std::span<const uint8_t> data) override {
        const auto buffer = asio::buffer(data.data(), data.size());
        // The TCP write goes on until all the data is out or an error occurs; the UDP branch sends
        // one datagram.
        if (auto* s = c_->tcp()) co_return co_await withDeadline(writeDeadline_, asio::async_write(*s, buffer, kTuple));
        co_return co_await withDeadline(writeDeadline_, c_->udp()->async_send(buffer, kTuple));
    }

    // Takes effect from the next operation: one already pending keeps the timer it started with.
    // An empty value means no limit.
    void setReadDeadline(std::optional<SteadyTime> d) override { readDeadline_ = d; }
    void setWriteDeadline(std::optional<SteadyTime> d) override { writeDeadline_ = d; }
    bool closeWrite() override { return c_->tcp() != nullptr && c_->closeWrite(); }
    void close() override { c_->close(); }

private:
    template <typename Op>
    static asio::awaitable<IOResult> withDeadline(std::optional<SteadyTime> deadline, Op op) {
        using namespace asio::experimental::awaitable_operators;
        if (!deadline) {
            auto [ec, n] = co_await std::move(op);
            co_return IOResult{ec, n};
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
        auto outcome = co_await (std::move(op) || timer.async_wait(kTuple));
        // The count is 0 whatever a cancelled write had already sent, so a caller cannot resume
        // from it; the copy loops end the flow instead.
        if (outcome.index() == 1) co_return IOResult{make_error_code(netstack::Errc::deadlineExceeded), 0};
        auto [ec, n] = std::get<0>(outcome);
        co_return IOResult{ec, n};
    }

    std::shared_ptr<DirectConnection> c_;
    std::optional<SteadyTime> readDeadline_;
    std::optional<SteadyTime> writeDeadline_;
};

}  // namespace

// Returns the result of one read. With a quiet time of 1 s and a deadline 300 s away, a held
// buffer is freed after a second without data, and the wait then goes on empty-handed until data
// or the deadline comes.
asio::awaitable<IOResult> CopyBuffer::read(Connection& source, SteadyTime deadline,
                                           std::chrono::steady_clock::duration quiet) {
    // A read that filled the buffer leaves more behind as a rule: read on.
    if (bytes_ && lastFull_) {
        // The quiet time does not apply on this path: the buffer stays held until the read ends or
        // the deadline passes.
        source.setReadDeadline(deadline);
        const IOResult result = co_await source.read(std::span<uint8_t>(bytes_.get(), size_));
        lastFull_ = result.second == size_;
        co_return result;
    }
    // Only the wait for data races the quiet time: a read that lost such a
    // race after taking its bytes would drop them from the flow.
    for (;;) {
        const SteadyTime quietAt = std::chrono::steady_clock::now() + quiet;
        // Without a buffer there is nothing to give back, so the wait runs to the real deadline
        // and does not wake every quiet period.
        source.setReadDeadline(bytes_ ? std::min(deadline, quietAt) : deadline);
        if (const auto ec = co_await source.waitReadable()) {
            const SteadyTime now = std::chrono::steady_clock::now();
            // The clock tells a quiet timeout from the real deadline. An error that shows up this
            // late is not lost, since the next wait, now without a buffer, returns it.
            if (bytes_ && now >= quietAt && now < deadline) {
                release();  // quiet: wait on, holding nothing
                continue;
            }
            co_return IOResult{ec, 0};
        }
        // A buffer that had grown starts again at the first size after a quiet spell.
        if (!bytes_) acquire(first_);
        // The deadline may still be the quiet one, which could cut this read short.
        source.setReadDeadline(deadline);
        const IOResult result = co_await source.read(std::span<uint8_t>(bytes_.get(), size_));
        lastFull_ = result.second == size_;
        co_return result;
    }
}

// Drops the contents, so call it once the bytes have been written on. The old buffer goes before
// the new one comes, and lastFull_ is carried over because release() clears it.
void CopyBuffer::grow(std::size_t size) {
    const bool full = lastFull_;
    release();
    acquire(size);
    lastFull_ = full;
}

// Expects no buffer to be held: replacing one here would leave its size in the held_ count.
void CopyBuffer::acquire(std::size_t size) {
    bytes_.reset(new uint8_t[size]);  // not zeroed: every byte used is read into first
    size_ = size;
    if (held_) *held_ += static_cast<int64_t>(size);
}

void CopyBuffer::release() {
    lastFull_ = false;
    if (!bytes_) return;
    bytes_.reset();
    // Needs the old size_, so the subtraction comes before the reset to 0.
    if (held_) *held_ -= static_cast<int64_t>(size_);
    size_ = 0;
}

// The pointer must not be null, as the wrapper's destructor closes through it. That close happens
// even if the caller keeps its own reference, as tcpFlow does.
std::shared_ptr<Connection> wrapStream(std::shared_ptr<netstack::StreamConnection> connection) {
    return std::make_shared<StackStream>(std::move(connection));
}

std::shared_ptr<Connection> wrapDatagram(std::shared_ptr<netstack::DatagramConnection> connection) {
    return std::make_shared<StackDatagram>(std::move(connection));
}

std::shared_ptr<Connection> wrapDirect(std::shared_ptr<DirectConnection> connection) {
    return std::make_shared<Direct>(std::move(connection));
}

}  // namespace zavo::engine
