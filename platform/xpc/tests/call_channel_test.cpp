/*
 * Runs calls over real sockets in a scratch directory and checks that each gets one outcome, a
 * reply or nothing, even when the service drops it, a frame is too large or the connection ends.
 * CallService or a hand-written listener plays the server, open makes the client channel, and
 * Outcomes gathers what the reply handlers receive. The tests wait for the expected number of
 * outcomes before reading them, as the handlers run asynchronously.
 */
#include "zavo/xpc/call_channel.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zavo/xpc/listener.hpp"

namespace zavo::xpc {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Serves calls with `handler` on every accepted connection.
struct CallService {
    CallService(LoopThread& l, const fs::path& path, CallChannel::RequestHandler handler, std::size_t maxFrame = 1024)
        : loop(l) {
        listener = loop.run([&] {
            return std::make_unique<Listener>(loop.io(), path, Listener::Options{.maxFrameSize = maxFrame},
                                              [handler](const std::shared_ptr<Connection>& c) {
                                                  // The handler is set before returning true, since
                                                  // the listener resumes the connection right after
                                                  // that and requests may then arrive.
                                                  CallChannel::attach(c)->setRequestHandler(handler);
                                                  return true;
                                              });
        });
    }
    ~CallService() {
        // Goes through the loop because a Listener must be destroyed on its io_context's thread
        // while that is running.
        loop.run([this] { listener.reset(); return 0; });
        // The ends of its connections reach their strands once that turn is
        // over; two more turns and they ran.
        loop.run([] { return 0; });
        loop.run([] { return 0; });
    }
    LoopThread& loop;
    std::unique_ptr<Listener> listener;
};

// Every reply handler call, by call name.
struct Outcomes {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;

    // The returned handler keeps a pointer to this object, so the Outcomes must outlive the calls
    // it is given to.
    CallChannel::ReplyHandler handlerFor(std::string name) {
        return [this, name](std::optional<Bytes> reply) {
            std::lock_guard lock(mutex);
            seen.emplace_back(name, reply ? std::optional(text(*reply)) : std::nullopt);
            changed.notify_all();
        };
    }
    // Returns false after ten seconds. It accepts more than n outcomes, so a test that wants
    // exactly n checks the size afterwards.
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    }
};

std::shared_ptr<CallChannel> open(LoopThread& loop, const fs::path& path, std::size_t maxFrame = 1024) {
    std::error_code error;
    auto connection = Connection::connect(loop.io(), path, {.maxFrameSize = maxFrame}, error);
    if (!connection) {
        return nullptr;
    }
    // Attached before resume, so no frame is read while the connection has no channel to handle
    // it.
    auto channel = CallChannel::attach(connection);
    connection->resume();
    return channel;
}

TEST(CallChannel, EachCallGetsExactlyOneAnswer) {
    ScratchDirectory dir;
    LoopThread loop;
    const auto path = dir.path() / "calls.sock";
    std::vector<std::thread> workers;
    std::mutex workersMutex;
    CallService service(loop, path, [&](Bytes request, CallChannel::Responder responder) {
        const auto body = text(request);
        if (body == "echo") {
            responder.reply(bytes("echo"));
        } else if (body == "twice") {
            EXPECT_TRUE(responder.reply(bytes("first")));
            EXPECT_FALSE(responder.reply(bytes("second")));
        } else if (body == "later") {
            // Answered from another thread after the handler returned.
            std::lock_guard lock(workersMutex);
            workers.emplace_back([r = std::move(responder)]() mutable { r.reply(bytes("later")); });
        } else if (body == "too big") {
            // 2000 bytes exceed the 1024-byte frame cap, so reply reports failure and the caller
            // gets an empty outcome instead of waiting on.
            EXPECT_FALSE(responder.reply(Bytes(2000, 'x')));
        }
        // "dropped": the responder goes out of scope unanswered.
    });

    auto channel = open(loop, path);
    ASSERT_TRUE(channel);
    Outcomes outcomes;
    for (const auto* name : {"echo", "twice", "later", "dropped", "too big"}) {
        channel->call(bytes(name), outcomes.handlerFor(name));
    }
    // Fails for its size alone and leaves the connection usable, as the validity check further
    // down confirms.
    channel->call(Bytes(2000, 'x'), outcomes.handlerFor("request over the cap"));
    ASSERT_TRUE(outcomes.waitFor(6));
    // waitFor returns at the sixth outcome; the pause gives a wrong seventh time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The map keeps the first outcome for a name and drops repeats, so only the size of seen can
    // reveal a call answered twice.
    std::map<std::string, std::optional<std::string>> byName(outcomes.seen.begin(), outcomes.seen.end());
    EXPECT_EQ(outcomes.seen.size(), 6u);
    EXPECT_EQ(byName["echo"], "echo");
    EXPECT_EQ(byName["twice"], "first");
    EXPECT_EQ(byName["later"], "later");
    EXPECT_EQ(byName["dropped"], std::nullopt);
    EXPECT_EQ(byName["too big"], std::nullopt);
    EXPECT_EQ(byName["request over the cap"], std::nullopt);
    EXPECT_EQ(channel->pendingCalls(), 0u);
    EXPECT_TRUE(channel->connection()->valid());
    channel->connection()->invalidate();
    // A std::thread destroyed while still joinable ends the program, so the workers are joined
    // before the vector goes.
    for (auto& worker : workers) {
        worker.join();
    }
}

TEST(CallChannel, PendingCallsFailOnceWhenTheConnectionEnds) {
    ScratchDirectory dir;
    LoopThread loop;
    const auto path = dir.path() / "calls.sock";
    // Declared before the service, whose handler refers to it, so it is destroyed after the
    // service.
    std::vector<CallChannel::Responder> held;
    std::mutex heldMutex;
    CallService service(loop, path, [&](Bytes, CallChannel::Responder responder) {
        std::lock_guard lock(heldMutex);
        held.push_back(std::move(responder));  // never answered while held
    });
    auto channel = open(loop, path);
    ASSERT_TRUE(channel);
    Outcomes outcomes;
    channel->call(bytes("a"), outcomes.handlerFor("a"));
    channel->call(bytes("b"), outcomes.handlerFor("b"));
    // Gives the service up to 100 rounds of 10 ms, about a second, to receive both calls, so that
    // the connection ends with delivered requests still unanswered.
    for (int i = 0; i < 100 && channel->pendingCalls() == 2; ++i) {
        std::lock_guard lock(heldMutex);
        if (held.size() == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    channel->connection()->invalidate();
    ASSERT_TRUE(outcomes.waitFor(2));
    // A call after the end is answered too, with nothing.
    channel->call(bytes("c"), outcomes.handlerFor("c"));
    ASSERT_TRUE(outcomes.waitFor(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Two pending calls and one made after the end give three outcomes; a fourth would mean that
    // some call failed twice.
    EXPECT_EQ(outcomes.seen.size(), 3u);
    for (const auto& [name, reply] : outcomes.seen) {
        EXPECT_EQ(reply, std::nullopt) << name;
    }
    std::lock_guard lock(heldMutex);
    held.clear();  // the late "unanswered" frames go nowhere
}

TEST(CallChannel, AReplyNobodyAskedForEndsTheConnection) {
    ScratchDirectory dir;
    LoopThread loop;
    const auto path = dir.path() / "calls.sock";
    // A broken service: answers every call twice, the second time under a
    // call number that was never used.
    auto listener = loop.run([&] {
        return std::make_unique<Listener>(loop.io(), path, Listener::Options{}, [](const std::shared_ptr<Connection>& c) {
            // The connection stores this handler, so a shared_ptr to itself in the capture would
            // form a cycle and keep it from being freed.
            c->setMessageHandler([weak = std::weak_ptr(c)](Bytes body) {
                auto self = weak.lock();
                auto envelope = CallEnvelope::decode(body);
                if (!self || !envelope) return;
                self->send(CallEnvelope{CallEnvelope::Kind::reply, envelope->id, bytes("ok")}.encode());
                // Just one call is made, so adding 1000 to its number gives one that no pending
                // call has.
                self->send(CallEnvelope{CallEnvelope::Kind::reply, envelope->id + 1000, bytes("stray")}.encode());
            });
            return true;
        });
    });
    auto channel = open(loop, path);
    ASSERT_TRUE(channel);
    Outcomes outcomes;
    std::promise<void> ended;
    // Set before the call goes out, so the end provoked by the stray reply cannot be missed.
    channel->connection()->setInvalidationHandler([&] { ended.set_value(); });
    channel->call(bytes("a"), outcomes.handlerFor("a"));
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(outcomes.waitFor(1));
    // The proper reply was sent ahead of the stray one, so the call keeps its answer although the
    // connection then ends.
    EXPECT_EQ(outcomes.seen[0].second, "ok");
    // No CallService does it here, so the listener is destroyed on the loop by hand, while the
    // loop still exists.
    loop.run([&] { listener.reset(); return 0; });
}

}  // namespace
}  // namespace zavo::xpc
