#include "zavo/engine/dns_conversations.hpp"

namespace zavo::engine {

// The connection a conversation is served on: forwards everything and tells
// the registry when the conversation has no query left to answer, when a
// query arrived and when it closes.
class DNSConversations::Conversation final : public Connection {
public:
    Conversation(std::weak_ptr<DNSConversations> owner, std::shared_ptr<Connection> inner, bool datagrams)
        : owner_(std::move(owner)), inner_(std::move(inner)), datagrams_(datagrams) {}
    ~Conversation() override {
        if (auto owner = owner_.lock()) owner->remove(*this);
    }

    asio::awaitable<IOResult> read(std::span<uint8_t> out) override {
        if (!datagrams_) moveToOwner(&DNSConversations::waiting_);
        auto result = co_await inner_->read(out);
        if (!result.first) {
            ++unanswered_;
            moveToOwner(&DNSConversations::answering_);
        }
        co_return result;
    }
    asio::awaitable<IOResult> write(std::span<const uint8_t> data) override {
        auto result = co_await inner_->write(data);
        if (datagrams_ && unanswered_ > 0 && --unanswered_ == 0) moveToOwner(&DNSConversations::waiting_);
        co_return result;
    }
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
    void moveToOwner(std::list<Conversation*> DNSConversations::*to) {
        if (auto owner = owner_.lock()) owner->moveTo((*owner).*to, *this);
    }

    std::weak_ptr<DNSConversations> owner_;
    std::shared_ptr<Connection> inner_;
    bool datagrams_;
    std::size_t unanswered_ = 0;  // datagrams: queries read and not answered yet
};

std::shared_ptr<Connection> DNSConversations::open(std::shared_ptr<Connection> connection, bool datagrams) {
    while (budget_ > 0 && size() >= budget_) {
        Conversation* longest = !waiting_.empty() ? waiting_.front() : answering_.front();
        remove(*longest);
        ++evicted_;
        longest->close();  // its pending read fails and the conversation ends
    }
    auto conversation = std::make_shared<Conversation>(weak_from_this(), std::move(connection), datagrams);
    // Its first query is on its way: it has not been answered yet.
    conversation->position = answering_.insert(answering_.end(), conversation.get());
    conversation->list = &answering_;
    return conversation;
}

void DNSConversations::moveTo(std::list<Conversation*>& to, Conversation& c) {
    if (!c.list) return;
    to.splice(to.end(), *c.list, c.position);
    c.list = &to;
}

void DNSConversations::remove(Conversation& c) {
    if (!c.list) return;
    c.list->erase(c.position);
    c.list = nullptr;
}

}  // namespace zavo::engine
