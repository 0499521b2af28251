// A connected UDP endpoint as awaitable reads and writes. Reads wait for a
// datagram (woken by the endpoint's observer); writes never wait, since the
// link reports a full queue only as a failed send.
#include "zavo/netstack/asio/adapters.hpp"
#include "wait.hpp"

namespace zavo::netstack {

namespace {

// The largest UDP payload one unfragmented-or-fragmented IP datagram can carry
// without jumbograms: the 16-bit length fields less the fixed headers.
constexpr std::size_t kMaxPayloadIPv4 = 65535 - 20 - 8;
// The IPv6 length field leaves out the fixed 40-byte header, so only the UDP header is subtracted:
// 65527 bytes, against 65507 for IPv4.
constexpr std::size_t kMaxPayloadIPv6 = 65535 - 8;

}  // namespace

// State kept apart from the connection so that suspended reads can share ownership of it and the
// endpoint's observer can refer to it weakly.
class DatagramConnection::Waiter {
public:
    explicit Waiter(const asio::any_io_executor& executor) : readTimer(executor) {}
    asio::steady_timer readTimer;
    std::optional<SteadyTime> readDeadline;
    std::optional<SteadyTime> writeDeadline;
    bool closed = false;
};

DatagramConnection::DatagramConnection(asio::any_io_executor executor, std::shared_ptr<udp::Endpoint> endpoint)
    : endpoint_(std::move(endpoint)), waiter_(std::make_shared<Waiter>(executor)) {
    std::weak_ptr<Waiter> weak = waiter_;
    endpoint_->setObserver([weak](uint32_t) {
        // Cancelling the timer only wakes a waiting read; the read then finds out for itself what
        // changed.
        if (auto waiter = weak.lock()) waiter->readTimer.cancel();
    });
}

DatagramConnection::~DatagramConnection() {
    // An earlier close() has already closed the endpoint, so it is not closed twice.
    if (!waiter_->closed) endpoint_->close();
    endpoint_->setObserver(nullptr);
}

asio::awaitable<std::pair<std::error_code, std::size_t>> DatagramConnection::read(std::span<uint8_t> out) {
    // Keeps a connection owned by a shared_ptr alive while this coroutine is suspended.
    const auto keep = weak_from_this().lock();
    const auto waiter = waiter_;
    for (;;) {
        if (waiter->closed) co_return std::pair{make_error_code(Errc::closed), std::size_t{0}};
        // Queued data comes before the endpoint and deadline checks, so datagrams that arrived
        // before either event are still delivered.
        if (auto n = endpoint_->read(out)) co_return std::pair{std::error_code{}, *n};
        if (endpoint_->closed()) co_return std::pair{make_error_code(Errc::endOfStream), std::size_t{0}};
        if (detail::deadlinePassed(waiter->readDeadline)) {
            co_return std::pair{make_error_code(Errc::deadlineExceeded), std::size_t{0}};
        }
        co_await detail::waitForEvent(waiter->readTimer, waiter->readDeadline);
    }
}

asio::awaitable<std::error_code> DatagramConnection::waitReadable() {
    const auto keep = weak_from_this().lock();
    const auto waiter = waiter_;
    for (;;) {
        if (waiter->closed) co_return Errc::closed;
        // A closed endpoint counts as readable, so the next read can report the end of the stream.
        // Nothing is consumed here.
        if (endpoint_->queued() > 0 || endpoint_->closed()) co_return std::error_code{};
        if (detail::deadlinePassed(waiter->readDeadline)) co_return Errc::deadlineExceeded;
        co_await detail::waitForEvent(waiter->readTimer, waiter->readDeadline);
    }
}

asio::awaitable<std::pair<std::error_code, std::size_t>> DatagramConnection::write(std::span<const uint8_t> data) {
    const auto keep = weak_from_this().lock();
    if (waiter_->closed) co_return std::pair{make_error_code(Errc::closed), std::size_t{0}};
    if (endpoint_->closed()) co_return std::pair{make_error_code(Errc::aborted), std::size_t{0}};
    if (detail::deadlinePassed(waiter_->writeDeadline)) {
        co_return std::pair{make_error_code(Errc::deadlineExceeded), std::size_t{0}};
    }
    // The remote family sets the limit: 65508 bytes are refused over IPv4 but allowed over IPv6.
    const std::size_t limit = endpoint_->id().remoteAddress.v6 ? kMaxPayloadIPv6 : kMaxPayloadIPv4;
    if (data.size() > limit) co_return std::pair{make_error_code(Errc::messageTooLong), std::size_t{0}};
    if (!endpoint_->send(data)) co_return std::pair{make_error_code(Errc::sendFailed), std::size_t{0}};
    co_return std::pair{std::error_code{}, data.size()};
}

void DatagramConnection::setReadDeadline(std::optional<SteadyTime> deadline) {
    waiter_->readDeadline = deadline;
    // Wakes a waiting read so that it goes back to waiting under the new deadline.
    waiter_->readTimer.cancel();
}

void DatagramConnection::setWriteDeadline(std::optional<SteadyTime> deadline) { waiter_->writeDeadline = deadline; }

void DatagramConnection::close() {
    if (waiter_->closed) return;
    // Set before the timer is cancelled, so a woken read returns Errc::closed.
    waiter_->closed = true;
    endpoint_->close();
    waiter_->readTimer.cancel();
}

bool DatagramConnection::isClosed() const { return waiter_->closed; }

const FlowId& DatagramConnection::id() const { return endpoint_->id(); }

}  // namespace zavo::netstack
