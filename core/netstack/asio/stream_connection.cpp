// A TCP endpoint as awaitable reads and writes. The endpoint's observer runs
// synchronously inside the stack; it only cancels the timer a waiting
// coroutine sleeps on, so no application code runs on the packet path.
// One reader and one writer at a time.
#include "zavo/netstack/asio/adapters.hpp"
#include "wait.hpp"

namespace zavo::netstack {

namespace {

// tcp::Error::none becomes a zero error_code, which tests false, so callers can test the result
// directly and enter the branch only on a real failure.
std::error_code fromEndpointError(tcp::Error error) {
    switch (error) {
        case tcp::Error::none: return {};
        case tcp::Error::connectionRefused: return Errc::connectionRefused;
        case tcp::Error::connectionReset: return Errc::connectionReset;
        case tcp::Error::timedOut: return Errc::connectionTimedOut;
        case tcp::Error::aborted: return Errc::aborted;
    }
    // A value outside the enumerators still has to count as a failure, so it must not turn into an
    // empty code.
    return Errc::aborted;
}

bool handshaking(tcp::State state) { return state == tcp::State::synSent || state == tcp::State::synReceived; }

}  // namespace

// State shared by the connection, its waiting coroutines and, weakly, the endpoint's observer.
// Each timer serves one kind of wait. Cancelling a timer nobody sleeps on does nothing, and no
// event is lost by it, because an operation checks the endpoint before it sleeps.
class StreamConnection::Waiter {
public:
    explicit Waiter(const asio::any_io_executor& executor)
        : readTimer(executor), writeTimer(executor), connectTimer(executor) {}

    void wake(uint32_t events) {
        // kClosed and kConnected go to both directions: a writer may be asleep in mid-handshake,
        // and a close must end every wait.
        if (events & (tcp::event::kReadable | tcp::event::kClosed | tcp::event::kConnected)) readTimer.cancel();
        if (events & (tcp::event::kWritable | tcp::event::kClosed | tcp::event::kConnected)) writeTimer.cancel();
        if (events & (tcp::event::kConnected | tcp::event::kClosed)) connectTimer.cancel();
    }
    void wakeAll() { wake(~0u); }

    asio::steady_timer readTimer;
    asio::steady_timer writeTimer;
    asio::steady_timer connectTimer;
    std::optional<SteadyTime> readDeadline;
    std::optional<SteadyTime> writeDeadline;
    bool closed = false;
    bool writeShut = false;
};

StreamConnection::StreamConnection(asio::any_io_executor executor, std::shared_ptr<tcp::Endpoint> endpoint)
    : endpoint_(std::move(endpoint)), waiter_(std::make_shared<Waiter>(executor)) {
    std::weak_ptr<Waiter> weak = waiter_;
    // The observer holds only a weak reference, so an endpoint that outlives this connection
    // neither keeps the waiter alive nor touches a dead one.
    endpoint_->setObserver([weak](uint32_t events) {
        if (auto waiter = weak.lock()) waiter->wake(events);
    });
}

StreamConnection::~StreamConnection() {
    // Dropping the last handle is a close: the endpoint finishes on its own.
    if (!waiter_->closed) endpoint_->close();
    endpoint_->setObserver(nullptr);
}

asio::awaitable<std::error_code> StreamConnection::waitConnected() {
    const auto keep = weak_from_this().lock();  // survive the caller dropping its handle mid-wait
    const auto waiter = waiter_;
    for (;;) {
        if (waiter->closed) co_return Errc::closed;
        // The recorded error is checked before the state, so a refused attempt reports
        // connectionRefused and not the general aborted given for a closed endpoint without an
        // error.
        if (auto error = fromEndpointError(endpoint_->error())) co_return error;
        const auto state = endpoint_->state();
        if (state == tcp::State::closed) co_return Errc::aborted;
        if (!handshaking(state)) co_return std::error_code{};
        co_await detail::waitForEvent(waiter->connectTimer, std::nullopt);
    }
}

asio::awaitable<std::pair<std::error_code, std::size_t>> StreamConnection::read(std::span<uint8_t> out) {
    const auto keep = weak_from_this().lock();
    const auto waiter = waiter_;
    for (;;) {
        if (waiter->closed) co_return std::pair{make_error_code(Errc::closed), std::size_t{0}};
        // An empty buffer can never yield n > 0, so without this exit the call could sleep even
        // with data queued.
        if (out.empty()) co_return std::pair{std::error_code{}, std::size_t{0}};
        // Queued bytes win over an error, end of stream or a passed deadline, so data that arrived
        // before them is still delivered.
        if (const std::size_t n = endpoint_->read(out); n > 0) co_return std::pair{std::error_code{}, n};
        if (auto error = fromEndpointError(endpoint_->error())) co_return std::pair{error, std::size_t{0}};
        if (endpoint_->readClosed()) co_return std::pair{make_error_code(Errc::endOfStream), std::size_t{0}};
        if (detail::deadlinePassed(waiter->readDeadline)) {
            co_return std::pair{make_error_code(Errc::deadlineExceeded), std::size_t{0}};
        }
        co_await detail::waitForEvent(waiter->readTimer, waiter->readDeadline);
    }
}

asio::awaitable<std::error_code> StreamConnection::waitReadable() {
    const auto keep = weak_from_this().lock();
    const auto waiter = waiter_;
    for (;;) {
        if (waiter->closed) co_return Errc::closed;
        // An endpoint error counts as readable: read() would return without waiting, so the caller
        // learns of the error there.
        if (endpoint_->readable() > 0 || endpoint_->readClosed() || endpoint_->error() != tcp::Error::none) {
            co_return std::error_code{};
        }
        if (detail::deadlinePassed(waiter->readDeadline)) co_return Errc::deadlineExceeded;
        co_await detail::waitForEvent(waiter->readTimer, waiter->readDeadline);
    }
}

asio::awaitable<std::pair<std::error_code, std::size_t>> StreamConnection::write(std::span<const uint8_t> data) {
    const auto keep = weak_from_this().lock();
    const auto waiter = waiter_;
    std::size_t taken = 0;
    for (;;) {
        if (waiter->closed) co_return std::pair{make_error_code(Errc::closed), taken};
        if (waiter->writeShut) co_return std::pair{make_error_code(Errc::writeClosed), taken};
        if (auto error = fromEndpointError(endpoint_->error())) co_return std::pair{error, taken};
        if (taken == data.size()) co_return std::pair{std::error_code{}, taken};
        if (endpoint_->writeClosed()) co_return std::pair{make_error_code(Errc::writeClosed), taken};
        // During the handshake nothing is offered to the endpoint; the writer sleeps until
        // kConnected wakes it.
        if (!handshaking(endpoint_->state())) {
            const std::size_t n = endpoint_->write(data.subspan(taken));
            // Example: of 10 bytes the endpoint takes 6, so taken is 6 and the loop offers the
            // remaining 4; if it then takes 0, the writer sleeps until an event or the deadline.
            taken += n;
            if (n > 0) continue;
        }
        if (detail::deadlinePassed(waiter->writeDeadline)) {
            co_return std::pair{make_error_code(Errc::deadlineExceeded), taken};
        }
        co_await detail::waitForEvent(waiter->writeTimer, waiter->writeDeadline);
    }
}

void StreamConnection::setReadDeadline(std::optional<SteadyTime> deadline) {
    waiter_->readDeadline = deadline;
    waiter_->readTimer.cancel();  // a waiting read re-arms for the new deadline
}

void StreamConnection::setWriteDeadline(std::optional<SteadyTime> deadline) {
    waiter_->writeDeadline = deadline;
    waiter_->writeTimer.cancel();
}

void StreamConnection::closeWrite() {
    if (waiter_->closed || waiter_->writeShut) return;
    // Set first so a writer woken below returns writeClosed with the bytes taken so far; reads are
    // not affected.
    waiter_->writeShut = true;
    endpoint_->shutdownWrite();
    waiter_->writeTimer.cancel();
}

void StreamConnection::close() {
    if (waiter_->closed) return;
    // Set before the wake-ups: a woken coroutine looks at this flag first and returns
    // Errc::closed, even if received bytes are still queued.
    waiter_->closed = true;
    endpoint_->close();
    waiter_->wakeAll();
}

bool StreamConnection::isClosed() const { return waiter_->closed; }

const FlowId& StreamConnection::id() const { return endpoint_->id(); }

}  // namespace zavo::netstack
