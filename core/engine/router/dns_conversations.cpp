#include "zavo/engine/dns_conversations.hpp"

namespace zavo::engine {

// The connection a conversation is served on: forwards everything and tells
// the registry when a read completes (a query arrived) and when it closes.
class DNSConversations::Conversation final : public Connection {
public:
    Conversation(std::weak_ptr<DNSConversations> owner, std::shared_ptr<Connection> inner)
        : owner_(std::move(owner)), inner_(std::move(inner)) {}
    ~Conversation() override {
        if (auto owner = owner_.lock()) owner->remove(*this);
    }

    asio::awaitable<IOResult> read(std::span<uint8_t> out) override {
        auto result = co_await inner_->read(out);
        if (!result.first) {
            if (auto owner = owner_.lock()) owner->touch(*this);
        }
        co_return result;
    }
    asio::awaitable<IOResult> write(std::span<const uint8_t> data) override { return inner_->write(data); }
    void setReadDeadline(std::optional<SteadyTime> d) override { inner_->setReadDeadline(d); }
    void setWriteDeadline(std::optional<SteadyTime> d) override { inner_->setWriteDeadline(d); }
    bool closeWrite() override { return inner_->closeWrite(); }
    void close() override {
        if (auto owner = owner_.lock()) owner->remove(*this);
        inner_->close();
    }

    std::list<Conversation*>::iterator position;
    bool listed = false;

private:
    std::weak_ptr<DNSConversations> owner_;
    std::shared_ptr<Connection> inner_;
};

std::shared_ptr<Connection> DNSConversations::open(std::shared_ptr<Connection> connection) {
    while (budget_ > 0 && idle_.size() >= budget_) {
        Conversation* longest = idle_.front();
        remove(*longest);
        ++evicted_;
        longest->close();  // its pending read fails and the conversation ends
    }
    auto conversation = std::make_shared<Conversation>(weak_from_this(), std::move(connection));
    conversation->position = idle_.insert(idle_.end(), conversation.get());
    conversation->listed = true;
    return conversation;
}

void DNSConversations::touch(Conversation& c) {
    if (c.listed) idle_.splice(idle_.end(), idle_, c.position);
}

void DNSConversations::remove(Conversation& c) {
    if (!c.listed) return;
    idle_.erase(c.position);
    c.listed = false;
}

}  // namespace zavo::engine
