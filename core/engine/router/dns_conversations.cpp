#include "zavo/engine/dns_conversations.hpp"

namespace zavo::engine {

// The connection a conversation is served on: forwards everything and tells
// the registry when a read starts (the last query is answered), when it
// completes (a query arrived) and when it closes.
class DNSConversations::Conversation final : public Connection {
public:
    Conversation(std::weak_ptr<DNSConversations> owner, std::shared_ptr<Connection> inner)
        : owner_(std::move(owner)), inner_(std::move(inner)) {}
    ~Conversation() override {
        if (auto owner = owner_.lock()) owner->remove(*this);
    }

    asio::awaitable<IOResult> read(std::span<uint8_t> out) override {
        if (auto owner = owner_.lock()) owner->waitForQuery(*this);
        auto result = co_await inner_->read(out);
        if (!result.first) {
            if (auto owner = owner_.lock()) owner->queryArrived(*this);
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
    std::list<Conversation*>* list = nullptr;  // which of the owner's lists, if any

private:
    std::weak_ptr<DNSConversations> owner_;
    std::shared_ptr<Connection> inner_;
};

std::shared_ptr<Connection> DNSConversations::open(std::shared_ptr<Connection> connection) {
    while (budget_ > 0 && size() >= budget_) {
        Conversation* longest = !waiting_.empty() ? waiting_.front() : answering_.front();
        remove(*longest);
        ++evicted_;
        longest->close();  // its pending read fails and the conversation ends
    }
    auto conversation = std::make_shared<Conversation>(weak_from_this(), std::move(connection));
    // Its first query is on its way: it has not been answered yet.
    conversation->position = answering_.insert(answering_.end(), conversation.get());
    conversation->list = &answering_;
    return conversation;
}

void DNSConversations::waitForQuery(Conversation& c) {
    if (!c.list) return;
    waiting_.splice(waiting_.end(), *c.list, c.position);
    c.list = &waiting_;
}

void DNSConversations::queryArrived(Conversation& c) {
    if (!c.list) return;
    answering_.splice(answering_.end(), *c.list, c.position);
    c.list = &answering_;
}

void DNSConversations::remove(Conversation& c) {
    if (!c.list) return;
    c.list->erase(c.position);
    c.list = nullptr;
}

}  // namespace zavo::engine
