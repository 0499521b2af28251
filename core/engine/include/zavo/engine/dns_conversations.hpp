// The DNS conversations the engine serves: every TCP connection or UDP flow
// to port 53. Stub resolvers and browsers send each query from a fresh source
// port, so each query is a conversation of its own that lives until 30 s
// pass without a query. Counted against the 2048 flow
// slots they would fill at about 68 lookups per second and refuse every real
// connection; instead they take no flow slot and have a budget of their own:
// when a new conversation needs room, the one idle the longest (longest
// without a query) is closed. Conversations waiting for their next query go
// first: one whose answer is still being looked up is closed only when every
// conversation has a query outstanding.
//
// Lives on the engine's loop; no locks.
#pragma once

#include <cstddef>
#include <list>
#include <memory>

#include "zavo/engine/connection.hpp"

namespace zavo::engine {

// At most this many DNS conversations at once.
inline constexpr std::size_t kDNSConversations = 1024;

class DNSConversations : public std::enable_shared_from_this<DNSConversations> {
public:
    explicit DNSConversations(std::size_t budget = kDNSConversations) : budget_(budget) {}
    DNSConversations(const DNSConversations&) = delete;
    DNSConversations& operator=(const DNSConversations&) = delete;

    // Registers a conversation over `connection`, closing the one idle the
    // longest first when the budget is used up. Serve the conversation on the
    // returned connection: every read it completes counts as activity. A
    // stream is read again only once its answer is written, so starting a
    // read means it is answered; datagrams are read while earlier queries
    // are still looked up, so there each write answers one query read.
    std::shared_ptr<Connection> open(std::shared_ptr<Connection> connection, bool datagrams = false);

    std::size_t size() const { return waiting_.size() + answering_.size(); }
    std::size_t budget() const { return budget_; }
    // Conversations closed to make room, since creation.
    std::size_t evicted() const { return evicted_; }

private:
    class Conversation;
    void moveTo(std::list<Conversation*>& to, Conversation& c);
    void remove(Conversation& c);

    std::size_t budget_;
    std::size_t evicted_ = 0;
    // Front: idle the longest. Every conversation is in one of them.
    std::list<Conversation*> waiting_;    // for their next query
    std::list<Conversation*> answering_;  // a query read, its answer not asked for the next one yet
};

}  // namespace zavo::engine
