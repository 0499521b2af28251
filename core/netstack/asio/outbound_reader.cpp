// Hands a link's outbound packets to one coroutine. The link's notify (a
// packet queued into an empty queue, or the link closed) cancels the timer
// the reader sleeps on; the reader drains the queue before sleeping again.
#include "zavo/netstack/asio/adapters.hpp"
#include "wait.hpp"

namespace zavo::netstack {

class OutboundReader::Impl {
public:
    Impl(const asio::any_io_executor& executor, LinkEndpoint& l) : link(l), timer(executor) {}
    LinkEndpoint& link;
    asio::steady_timer timer;
    bool cancelled = false;
};

OutboundReader::OutboundReader(asio::any_io_executor executor, LinkEndpoint& link)
    : impl_(std::make_shared<Impl>(executor, link)) {
    std::weak_ptr<Impl> weak = impl_;
    link.setOutboundNotify([weak] {
        if (auto impl = weak.lock()) impl->timer.cancel();
    });
}

OutboundReader::~OutboundReader() {
    impl_->link.setOutboundNotify(nullptr);
    cancel();
}

asio::awaitable<std::optional<Packet>> OutboundReader::next() {
    const auto impl = impl_;  // the reader may be destroyed while we sleep
    for (;;) {
        if (impl->cancelled) co_return std::nullopt;
        if (auto packet = impl->link.readOutbound()) co_return packet;
        if (impl->link.closed()) co_return std::nullopt;
        co_await detail::waitForEvent(impl->timer, std::nullopt);
    }
}

void OutboundReader::cancel() {
    impl_->cancelled = true;
    impl_->timer.cancel();
}

}  // namespace zavo::netstack
