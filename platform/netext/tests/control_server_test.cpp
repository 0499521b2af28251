/*
 * Tests the service's control layer in two settings: as bare sessions fed with text on a loop the
 * test turns by hand, and through a real Unix socket with the service loop on its own thread. The
 * session fixture joins a real store and session manager to a scripted authorizer, fake hooks and
 * a provider that answers at once. The socket fixture builds on it and adds the server, which must
 * be gone before the manager it refers to. Socket tests use the real client, raw connections that
 * send broken frames, and forked processes running under other uids.
 */
#include "zavo/netext/control_server.hpp"
#include "zavo/test_support/time_scale.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "fakes.hpp"
#include "zavo/netext/tunnel_control.hpp"

namespace zavo::netext {
namespace {

namespace fs = std::filesystem;
using control::ErrorCode;

constexpr const char* echoProvider = "com.zavovpn.test.echo";

// Starts at once and answers every message with its bytes reversed.
class EchoProvider : public TunnelProvider {
public:
    // Completes within the call, so a start never hangs on the provider: whatever delay a test
    // sees comes from the session, the manager or the authorizer.
    void startTunnel(std::optional<ProviderDictionary>, StartCompletion completion) override { completion(std::nullopt); }
    void stopTunnel(StopReason, StopCompletion completion) override { completion(); }
    // Reversing the bytes proves that the answer came from the provider and is not the request
    // handed back: {1, 2} returns as {2, 1}. The completion may be empty, hence the check.
    void handleAppMessage(Bytes data, MessageCompletion completion) override {
        if (completion) completion(Bytes(data.rbegin(), data.rend()));
    }
};

// Leaves the identifier at its default. Tests use the one in the reply to save and do not choose
// their own.
TunnelConfiguration echoConfiguration() {
    TunnelConfiguration configuration;
    configuration.localizedDescription = "echo";
    configuration.enabled = true;
    configuration.protocolConfiguration = TunnelProviderProtocol{echoProvider, "192.0.2.1", false, std::nullopt};
    return configuration;
}

// ---- one session, without a socket -------------------------------------------------

class ControlSessionTest : public ::testing::Test {
public:
    // Puts everything on one io_context that no thread runs, so in the session tests queued work
    // moves only when the test polls. That makes "nothing has happened yet" something a test can
    // check.
    void SetUp() override {
        char pattern[] = "/tmp/netext-control.XXXXXX";
        root_ = ::mkdtemp(pattern);
        store_ = std::make_unique<ConfigurationStore>(root_ / "configurations");
        TunnelSessionManager::Dependencies deps;
        // Session work and settings work share this loop, so one poll can carry a request through
        // both.
        deps.executor = io_.get_executor();
        deps.settingsExecutor = io_.get_executor();
        deps.store = store_.get();
        deps.providers.add(echoProvider, [] { return std::make_unique<EchoProvider>(); });
        deps.makeApplier = [] { return std::make_unique<testing::FakeApplier>(std::make_shared<testing::ApplierLog>()); };
        // A fixed clock, so times reported by the manager do not depend on when the test runs.
        deps.now = [] { return int64_t{1}; };
        manager_ = std::make_unique<TunnelSessionManager>(std::move(deps));
        hooks_.heldPreferences = [this] { return held_; };
        // Follows the error convention of the store functions: a text on failure, nullopt on
        // success. On failure held_ is left alone, so a test can check that the old preferences
        // survive.
        hooks_.holdPreferences = [this](const std::optional<HeldPreferences>& next) -> std::optional<std::string> {
            if (failHolding_) return "disk full";
            held_ = next;
            return std::nullopt;
        };
        // Answers before returning. Only uid 1000 gets a settings record, which lets a test see
        // from the reply whose uid reached the hook.
        hooks_.diagnose = [this](uid_t caller, std::function<void(control::Diagnosis)> done) {
            control::Diagnosis diagnosis;
            diagnosis.guardInPlace = true;
            if (caller == 1000) diagnosis.settingsRecord = "{}";
            diagnosed_.push_back(caller);
            done(diagnosis);
        };
    }
    // The manager has a plain pointer to the store and the store's files lie under root_, so the
    // manager goes first and the directory last. Peers are locals of the test body and are gone by
    // now.
    void TearDown() override {
        manager_.reset();
        fs::remove_all(root_);
    }

    // What one connected user has seen: each message sent to it, already decoded, and how often
    // its session asked for the connection to close.
    struct Peer {
        std::vector<control::ServerMessage> received;
        int closes = 0;
        std::shared_ptr<ControlSession> session;
    };

    // Makes a session for the given uid without a socket. The first callback only sends; the
    // second sends a last message and closes. Both decode what they get, so any text the session
    // sends that does not decode fails the test.
    std::unique_ptr<Peer> connect(uid_t uid) {
        auto peer = std::make_unique<Peer>();
        // The callbacks keep a plain pointer because the peer owns the session and the session
        // keeps the callbacks; shared ownership would be a cycle. The peer lives on the heap, so
        // its address stays the same when the unique_ptr is returned.
        Peer* raw = peer.get();
        peer->session = std::make_shared<ControlSession>(
            *manager_, authorizer_, io_.get_executor(), PeerProcess{uid, uid, 0, nullptr},
            [raw](std::string text) {
                auto message = control::decodeServerMessage(text);
                ASSERT_TRUE(message) << text;
                raw->received.push_back(std::move(*message));
            },
            [raw](std::string text) {
                auto message = control::decodeServerMessage(text);
                ASSERT_TRUE(message) << text;
                raw->received.push_back(std::move(*message));
                // A count and not a flag, so that closing twice would show.
                ++raw->closes;
            },
            ControlSession::Flow{}, &hooks_);
        return peer;
    }

    static std::string request(control::Request request) { return control::encodeRequest(request); }
    // Saves an echo configuration for `peer`; its identifier.
    std::string saveEcho(Peer& peer) {
        // The save has to succeed: the identifier is read from the configuration in the reply, and
        // an error reply carries none.
        peer.session->receive(request({1, control::Operation::save, echoConfiguration(), {}, {}, {}, {}}));
        return lastReply(peer).configuration->identifier;
    }

    // Runs the handlers that are ready, without waiting for timers, and returns the newest reply.
    // If the latest request has not been answered, this is the answer to an earlier one, so tests
    // that care compare the id or the number of messages.
    control::Reply lastReply(const Peer& peer) {
        // An io_context that ran out of work counts as stopped, and poll would then return without
        // running anything.
        io_.restart();
        io_.poll();
        // Searches from the end and passes over status events, which may arrive after the reply to
        // the same request.
        for (auto it = peer.received.rbegin(); it != peer.received.rend(); ++it) {
            if (auto* reply = std::get_if<control::Reply>(&*it)) return *reply;
        }
        ADD_FAILURE() << "no reply";
        return {};
    }

    fs::path root_;
    // Declared before the manager, so it is destroyed after it; the manager uses this loop's
    // executor.
    asio::io_context io_;
    std::unique_ptr<ConfigurationStore> store_;
    std::unique_ptr<TunnelSessionManager> manager_;
    // Notes each question in asked, answers according to allow, and with hold set keeps the
    // decision back until release is called.
    testing::ScriptedAuthorizer authorizer_;
    ServiceHooks hooks_;
    // A single slot for the whole service, not one per user. The rules about another user's
    // preferences follow from that.
    std::optional<HeldPreferences> held_;
    bool failHolding_ = false;
    std::vector<uid_t> diagnosed_;
};

TEST_F(ControlSessionTest, MalformedFrameGetsAnErrorAndEndsTheSession) {
    auto peer = connect(1000);
    peer->session->receive(R"({"id":7,"op":"loadAll","extra":1})");
    const auto reply = lastReply(*peer);
    // The frame said id 7, but it failed to decode as a whole, so the error is numbered 0 and
    // answers no particular request.
    EXPECT_EQ(reply.id, 0u);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, int64_t(ErrorCode::malformedRequest));
    EXPECT_EQ(peer->closes, 1);
    // Nothing after it is read.
    peer->session->receive(request({1, control::Operation::loadAll, {}, {}, {}, {}, {}}));
    io_.poll();
    EXPECT_EQ(peer->received.size(), 1u);
    EXPECT_EQ(peer->closes, 1);
}

TEST_F(ControlSessionTest, EachPeerActsAsItsOwnUid) {
    auto alice = connect(1000);
    auto bob = connect(1001);
    alice->session->receive(request({1, control::Operation::subscribe, {}, {}, {}, {}, {}}));
    // Bob subscribes too. Otherwise the check at the end, that he got no events, would pass for
    // the wrong reason.
    bob->session->receive(request({1, control::Operation::subscribe, {}, {}, {}, {}, {}}));
    alice->session->receive(request({2, control::Operation::save, echoConfiguration(), {}, {}, {}, {}}));
    const auto saved = lastReply(*alice);
    ASSERT_TRUE(saved.configuration);
    const auto id = saved.configuration->identifier;

    // Each operation on Alice's identifier gets the same answer as an identifier that does not
    // exist, so Bob cannot find out that it does.
    for (const auto operation : {control::Operation::startTunnel, control::Operation::stopTunnel,
                                 control::Operation::status, control::Operation::remove,
                                 control::Operation::sendProviderMessage}) {
        bob->session->receive(request({9, operation, {}, id, {}, {}, {}}));
        const auto reply = lastReply(*bob);
        ASSERT_TRUE(reply.error);
        EXPECT_EQ(reply.error->code, int64_t(ErrorCode::notFound));
    }
    bob->session->receive(request({10, control::Operation::loadAll, {}, {}, {}, {}, {}}));
    // The list is present and empty: loading succeeded and there is nothing of Bob's to show.
    EXPECT_EQ(lastReply(*bob).configurations, std::vector<ConfigurationWithStatus>{});

    alice->session->receive(request({3, control::Operation::startTunnel, {}, id, {}, {}, {}}));
    EXPECT_FALSE(lastReply(*alice).error);
    alice->session->receive(request({4, control::Operation::sendProviderMessage, {}, id, {}, Bytes{1, 2}, {}}));
    EXPECT_EQ(lastReply(*alice).response, Bytes({2, 1}));
    alice->session->receive(request({5, control::Operation::stopTunnel, {}, id, {}, {}, {}}));
    // Called for its side effect: it turns the loop so that the events of the stop arrive before
    // they are collected.
    lastReply(*alice);

    std::vector<int> aliceEvents;
    for (const auto& message : alice->received) {
        if (auto* event = std::get_if<control::StatusEvent>(&message)) {
            EXPECT_EQ(event->identifier, id);
            aliceEvents.push_back(static_cast<int>(event->connection.status));
        }
    }
    // One start and one stop give exactly four events in this order, ending with 1, disconnected.
    // A repeated or missing event fails here.
    EXPECT_EQ(aliceEvents, (std::vector<int>{2, 3, 5, 1}));
    for (const auto& message : bob->received) EXPECT_FALSE(std::holds_alternative<control::StatusEvent>(message));
}

TEST_F(ControlSessionTest, ServicePreferencesAreOneUsersAndAskedForLikeAConnection) {
    auto alice = connect(1000);
    auto bob = connect(1001);
    const auto a = saveEcho(*alice);
    const auto b = saveEcho(*bob);
    // Sends a change of preferences and returns its error, empty on success. The identifier names
    // the configuration the preferences belong to.
    auto set = [&](Peer& peer, const std::string& id, control::ServicePreferences values) {
        peer.session->receive(request({2, control::Operation::setPreferences, {}, id, {}, {}, values}));
        return lastReply(peer).error;
    };
    auto get = [&](Peer& peer) {
        peer.session->receive(request({3, control::Operation::preferences, {}, {}, {}, {}, {}}));
        return lastReply(peer).preferences;
    };
    const control::ServicePreferences blocking{false, true}, both{true, true}, none{};

    // Nothing set: defaults. Unknown configurations are refused unasked.
    EXPECT_EQ(get(*alice), none);
    // The configuration is looked up before the authorizer is asked, so a wrong identifier never
    // brings up a question.
    EXPECT_EQ(set(*alice, "nope", blocking)->code, int64_t(ErrorCode::notFound));
    EXPECT_TRUE(authorizer_.asked.empty());

    // Turning one on is asked for as a connection is; a refusal stores nothing.
    authorizer_.allow = false;
    EXPECT_EQ(set(*alice, a, blocking)->code, int64_t(ErrorCode::notAuthorized));
    EXPECT_FALSE(held_);
    authorizer_.allow = true;
    EXPECT_FALSE(set(*alice, a, blocking));
    // The authorizer is asked the same question as for starting a tunnel, with the uid of the peer
    // and not of the service.
    EXPECT_EQ(authorizer_.asked.back(), (std::pair<uid_t, AuthorizedAction>{1000, AuthorizedAction::startTunnel}));
    EXPECT_EQ(held_, (HeldPreferences{1000, a, blocking}));
    EXPECT_EQ(get(*alice), blocking);

    // Another user sees none of them and cannot replace them.
    EXPECT_EQ(get(*bob), none);
    // Since there is one slot, storing Bob's values would wipe out Alice's. He is refused although
    // the configuration he names is his own.
    EXPECT_EQ(set(*bob, b, both)->code, int64_t(ErrorCode::preferencesOfAnotherUser));
    EXPECT_FALSE(set(*bob, b, none));  // nothing of his to clear: not an error, and Alice's stay
    EXPECT_EQ(held_, (HeldPreferences{1000, a, blocking}));
    bob->session->receive(request({4, control::Operation::diagnose, {}, {}, {}, {}, {}}));
    auto diagnosis = lastReply(*bob).diagnosis;
    ASSERT_TRUE(diagnosis);
    EXPECT_TRUE(diagnosis->guardInPlace);
    // Bob learns that someone else's preferences are in force, but neither whose nor which: the
    // values he gets are the defaults.
    EXPECT_TRUE(diagnosis->preferencesOfAnotherUser);
    EXPECT_EQ(diagnosis->preferences, none);
    // The hook gives a record only to uid 1000, so its absence shows that it was called with Bob's
    // uid.
    EXPECT_FALSE(diagnosis->settingsRecord);
    alice->session->receive(request({4, control::Operation::diagnose, {}, {}, {}, {}, {}}));
    diagnosis = lastReply(*alice).diagnosis;
    ASSERT_TRUE(diagnosis);
    EXPECT_FALSE(diagnosis->preferencesOfAnotherUser);
    EXPECT_EQ(diagnosis->preferences, blocking);
    EXPECT_EQ(diagnosed_, (std::vector<uid_t>{1001, 1000}));

    // Turning all off needs no question; a store that fails says so.
    const auto asked = authorizer_.asked.size();
    failHolding_ = true;
    EXPECT_EQ(set(*alice, a, none)->code, int64_t(ErrorCode::storageFailed));
    // A failed store leaves the old preferences in force; the peer gets an error and nothing is
    // half cleared.
    EXPECT_EQ(held_, (HeldPreferences{1000, a, blocking}));
    failHolding_ = false;
    EXPECT_FALSE(set(*alice, a, none));
    EXPECT_FALSE(held_);
    EXPECT_EQ(authorizer_.asked.size(), asked);

    // Now Bob may; removing his configuration clears them.
    EXPECT_FALSE(set(*bob, b, both));
    EXPECT_EQ(held_, (HeldPreferences{1001, b, both}));
    // The preferences name this configuration by its identifier, so they have to go with it or
    // they would point at nothing.
    bob->session->receive(request({5, control::Operation::remove, {}, b, {}, {}, {}}));
    EXPECT_FALSE(lastReply(*bob).error);
    EXPECT_FALSE(held_);
}

// Starting a tunnel changes every user's network: it waits for the
// authorizer's decision about the asking process; another user's running
// tunnel is refused before anyone is asked, with a text that names nobody;
// stopping another user's tunnel is for those the authorizer allows.
TEST_F(ControlSessionTest, StartingAndStoppingForOthersIsUpToTheAuthorizer) {
    auto alice = connect(1000);
    auto bob = connect(1001);
    const auto a = saveEcho(*alice);
    const auto b = saveEcho(*bob);
    // Reads the status through the peer's own session, so the identifier has to belong to that
    // peer.
    auto status = [&](Peer& peer, const std::string& id) {
        peer.session->receive(request({5, control::Operation::status, {}, id, {}, {}, {}}));
        return lastReply(peer).connection->status;
    };

    // Refused: no tunnel, and the answer names the reason.
    authorizer_.allow = false;
    alice->session->receive(request({2, control::Operation::startTunnel, {}, a, {}, {}, {}}));
    auto reply = lastReply(*alice);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, int64_t(ErrorCode::notAuthorized));
    EXPECT_EQ(status(*alice, a), VPNStatus::disconnected);

    // Held: nothing happens (and nothing is answered) until the person answers.
    authorizer_.allow = true;
    authorizer_.hold = true;
    // lastReply would find an older answer here, so the silence is proved by counting messages.
    const auto answered = alice->received.size();
    alice->session->receive(request({3, control::Operation::startTunnel, {}, a, {}, {}, {}}));
    io_.poll();
    EXPECT_EQ(alice->received.size(), answered);
    // Asked from the side of uid 1001: a tunnel of Alice's would count as another owner's, so
    // false means that hers has not started.
    EXPECT_FALSE(manager_->tunnelOfAnotherOwner(1001));
    authorizer_.release();
    reply = lastReply(*alice);
    // The id ties this answer to the held request; without it the earlier refusal, id 2, could be
    // mistaken for it.
    EXPECT_EQ(reply.id, 3u);
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(status(*alice, a), VPNStatus::connected);

    // Bob is told someone else's tunnel runs, without being asked for a
    // password first and without a name.
    const auto asked = authorizer_.asked.size();
    bob->session->receive(request({2, control::Operation::startTunnel, {}, b, {}, {}, {}}));
    reply = lastReply(*bob);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, int64_t(ErrorCode::tunnelOfAnotherUser));
    // The text must not carry Alice's uid, which is 1000 in this test.
    EXPECT_EQ(reply.error->localizedDescription.find("1000"), std::string::npos);
    EXPECT_EQ(authorizer_.asked.size(), asked);
    // An unknown configuration is not worth a password either.
    alice->session->receive(request({4, control::Operation::startTunnel, {}, "nope", {}, {}, {}}));
    // Checked by code and by the unchanged count below: the lookup comes before the question.
    EXPECT_EQ(lastReply(*alice).error->code, int64_t(ErrorCode::notFound));
    EXPECT_EQ(authorizer_.asked.size(), asked);

    // Bob may not stop it; once allowed (an administrator), he may.
    authorizer_.allow = false;
    // This operation takes no identifier. Bob cannot name a configuration of Alice's, so it
    // applies to whatever tunnel is running.
    bob->session->receive(request({6, control::Operation::stopAnyTunnel, {}, {}, {}, {}, {}}));
    EXPECT_EQ(lastReply(*bob).error->code, int64_t(ErrorCode::notAuthorized));
    EXPECT_EQ(status(*alice, a), VPNStatus::connected);
    authorizer_.allow = true;
    bob->session->receive(request({7, control::Operation::stopAnyTunnel, {}, {}, {}, {}, {}}));
    EXPECT_FALSE(lastReply(*bob).error);
    // Lets whatever the stop still has queued run before the status is read.
    io_.poll();
    EXPECT_EQ(status(*alice, a), VPNStatus::disconnected);
    EXPECT_EQ(authorizer_.asked.back(), (std::pair<uid_t, AuthorizedAction>{1001, AuthorizedAction::stopAnyTunnel}));

    // A peer gone while the person decides asked for nothing any more.
    authorizer_.hold = true;
    alice->session->receive(request({8, control::Operation::startTunnel, {}, a, {}, {}, {}}));
    alice->session->end();
    // The decision now released is a yes, so only the ended session can keep the tunnel from
    // starting.
    authorizer_.release();
    io_.poll();
    EXPECT_EQ(status(*bob, b), VPNStatus::disconnected);
    EXPECT_FALSE(manager_->tunnelOfAnotherOwner(1001)) << "no tunnel was started for a peer that left";
}

// ---- over the socket -------------------------------------------------------------

class ControlSocketTest : public ControlSessionTest {
public:
    // The base comes first because the socket path and the server need its directory and manager.
    // Once the thread runs, the loop and the manager belong to it, so the socket tests talk to the
    // service through connections and do not poll io_ themselves.
    void SetUp() override {
        ControlSessionTest::SetUp();
        socket_ = root_ / "netext.sock";
        // The shipped limits, with shorter times so the tests wait less.
        ControlLimits limits;
        // A frame once begun has two seconds to finish and an idle connection three. The test of
        // idle and torn connections waits with these numbers in mind.
        limits.frameTimeout = std::chrono::seconds(2);
        limits.idleTimeout = std::chrono::seconds(3);
        server_ = std::make_unique<ControlServer>(io_, socket_, *manager_, authorizer_,
                                                  ControlServer::defaultMaxQueuedBytes, limits);
        // Started last, so that nothing above needs a lock.
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // The server goes on the loop, and the loop turns on until the ends
        // of its connections ran, so nothing is left behind. Those ends are
        // handed to each connection's strand, which queues them only once the
        // handler that asked returns: hence a second turn.
        std::promise<void> gone;
        // The server is destroyed on the thread that runs its handlers, so none of them can be
        // halfway through at that moment.
        asio::post(io_, [this, &gone] {
            server_.reset();
            asio::post(io_, [this, &gone] {
                asio::post(io_, [this, &gone] {
                    // Dropped on the loop thread, in the last of the three turns; until then the
                    // guard keeps run from returning for lack of work.
                    work_.reset();
                    gone.set_value();
                });
            });
        });
        // The posted handlers refer to the promise on this stack, so the function has to wait here
        // before going on.
        gone.get_future().wait();
        io_.stop();
        // The base destroys the manager next, which may happen only once no thread runs the loop
        // any more.
        thread_.join();
        ControlSessionTest::TearDown();
    }

    // A raw connection for sending what no client library would.
    int rawConnect() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts a path that is too long and still ends it with a zero; a plain copy could
        // run past the fixed array.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // A read gives up after ten seconds, so a service that stays silent fails the test and
        // does not hang it.
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return fd;
    }

    // Takes the announced length separately from the body, so that a test can announce something
    // other than what it sends. The header is four bytes, highest first: 100 is sent as 0, 0, 0,
    // 100.
    static void writeFrame(int fd, uint32_t announced, const std::string& body) {
        const uint8_t header[4] = {uint8_t(announced >> 24), uint8_t(announced >> 16), uint8_t(announced >> 8),
                                   uint8_t(announced)};
        ASSERT_EQ(::write(fd, header, 4), 4);
        if (!body.empty()) {
            ASSERT_EQ(::write(fd, body.data(), body.size()), ssize_t(body.size()));
        }
    }

    // Everything the service sends until it closes the connection.
    static std::string readToEnd(int fd) {
        // Stops at the end of the stream or at an error, the receive timeout of rawConnect
        // included. The four-byte headers stay in the result, so callers skip them.
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, size_t(n));
        return all;
    }

    template <typename T>
    static T wait(std::future<T>& future) {
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    }

    fs::path socket_;
    std::unique_ptr<ControlServer> server_;
    // Keeps run from returning while no connection has work pending; without it the service thread
    // could end in the middle of a test.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
};

TEST_F(ControlSocketTest, ClientOperationsEndToEnd) {
    asio::io_context clientIO;
    auto guard = asio::make_work_guard(clientIO);
    // The client's callbacks run on this thread, so results reach the test body through promises
    // and not through plain variables.
    std::thread clientThread([&] { clientIO.run(); });
    {
        // The inner scope destroys the client while its loop is still running; the guard is
        // dropped and the thread joined only after that.
        SocketTunnelControl client(clientIO, socket_);
        std::promise<std::vector<int>> done;
        auto events = std::make_shared<std::vector<int>>();
        std::promise<std::optional<PlatformError>> subscribed;
        client.subscribe(
            [&, events](const control::StatusEvent& event) {
                // Only the client thread touches this vector. The test body gets a copy through
                // the promise, so no lock is needed.
                events->push_back(static_cast<int>(event.connection.status));
                // The promise can be set only once, so this relies on exactly one disconnected
                // event. Subscribing must therefore not report the current state as an event.
                if (event.connection.status == VPNStatus::disconnected) done.set_value(*events);
            },
            [&](auto error) { subscribed.set_value(error); });
        // Taking the future after the call is fine: a result that has already arrived is kept in
        // the promise's shared state.
        auto subscribedFuture = subscribed.get_future();
        { auto e = wait(subscribedFuture); ASSERT_FALSE(e) << e->domain << " " << e->code << " " << e->localizedDescription; }

        std::promise<std::variant<TunnelConfiguration, PlatformError>> saved;
        client.save(echoConfiguration(), [&](auto result) { saved.set_value(std::move(result)); });
        auto savedFuture = saved.get_future();
        const auto id = std::get<TunnelConfiguration>(wait(savedFuture)).identifier;

        std::promise<std::optional<PlatformError>> started;
        client.startTunnel(id, std::nullopt, [&](auto error) { started.set_value(error); });
        auto startedFuture = started.get_future();
        EXPECT_FALSE(wait(startedFuture));

        std::promise<std::variant<std::optional<Bytes>, PlatformError>> answered;
        client.sendProviderMessage(id, Bytes{1, 2, 3}, [&](auto result) { answered.set_value(std::move(result)); });
        auto answeredFuture = answered.get_future();
        EXPECT_EQ(std::get<std::optional<Bytes>>(wait(answeredFuture)), Bytes({3, 2, 1}));

        std::promise<std::optional<PlatformError>> stopped;
        client.stopTunnel(id, [&](auto error) { stopped.set_value(error); });
        auto stoppedFuture = stopped.get_future();
        EXPECT_FALSE(wait(stoppedFuture));
        // The last event may come after the reply to the stop, so it has a future of its own.
        auto doneFuture = done.get_future();
        EXPECT_EQ(wait(doneFuture), (std::vector<int>{2, 3, 5, 1}));

        std::promise<std::variant<std::vector<ConfigurationWithStatus>, PlatformError>> loaded;
        client.loadAll([&](auto result) { loaded.set_value(std::move(result)); });
        auto loadedFuture = loaded.get_future();
        const auto list = std::get<std::vector<ConfigurationWithStatus>>(wait(loadedFuture));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].configuration.identifier, id);
        EXPECT_EQ(list[0].connection.status, VPNStatus::disconnected);
    }
    guard.reset();
    clientThread.join();
}

TEST_F(ControlSocketTest, MalformedAndOversizedFramesEndOnlyTheirConnection) {
    // Garbage: an error reply numbered 0, then the end of the connection.
    const int garbage = rawConnect();
    // The length is correct and only the content is wrong, so the frame is read in full and then
    // fails to decode.
    writeFrame(garbage, 5, "hello");
    const auto answer = readToEnd(garbage);
    ::close(garbage);
    ASSERT_GT(answer.size(), 4u);
    // The first four bytes are the length header; the JSON starts after them.
    const auto message = control::decodeServerMessage(answer.substr(4));
    ASSERT_TRUE(message);
    const auto& reply = std::get<control::Reply>(*message);
    EXPECT_EQ(reply.id, 0u);
    EXPECT_EQ(reply.error->code, int64_t(ErrorCode::malformedRequest));

    // A header announcing more than the cap: closed without reading on.
    const int oversized = rawConnect();
    // One byte over the cap and no body at all, so the service has to decide from the header
    // alone. The empty result shows that it closes without an error reply, unlike the case above.
    writeFrame(oversized, uint32_t(control::maxFrameBytes + 1), "");
    EXPECT_EQ(readToEnd(oversized), "");
    ::close(oversized);

    // A torn frame from a peer that then hangs up changes nothing either.
    const int torn = rawConnect();
    // The header promises 100 bytes and far fewer follow, so the service is still waiting for the
    // rest when the peer closes.
    writeFrame(torn, 100, R"({"id":1,"op":)");
    ::close(torn);

    // Everyone else is still served.
    asio::io_context clientIO;
    SocketTunnelControl client(clientIO, socket_);
    std::optional<std::variant<std::vector<ConfigurationWithStatus>, PlatformError>> loaded;
    client.loadAll([&](auto result) { loaded = std::move(result); });
    // The client has no thread of its own here, so the test turns its loop. run_one_for returns 0
    // if nothing happens for ten seconds, which ends the loop and leaves the check below to fail.
    while (!loaded && clientIO.run_one_for(std::chrono::seconds(10)) > 0) {
    }
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(std::holds_alternative<std::vector<ConfigurationWithStatus>>(*loaded));
}

// A local user asking for the largest answers without ever reading them
// loses its connection once its unread answers pass the cap; the service
// lives on and serves others.
TEST_F(ControlSocketTest, PeerThatNeverReadsItsAnswersIsCutOff) {
    auto configuration = echoConfiguration();
    // Half a mebibyte of description makes each answer to the tiny loadAll request larger than 512
    // KiB, so small requests cause a large backlog.
    configuration.localizedDescription = std::string(512 * 1024, 'x');
    const int flooder = rawConnect();
    const auto save = request({1, control::Operation::save, configuration, {}, {}, {}, {}});
    writeFrame(flooder, uint32_t(save.size()), save);
    std::string saved(4, '\0');
    // MSG_WAITALL waits for all four bytes; a stream may deliver the header in pieces.
    ASSERT_EQ(::recv(flooder, saved.data(), 4, MSG_WAITALL), 4);
    // Rebuilds the length from its four bytes, highest first. The cast to uint8_t matters where
    // char is signed: a byte of 0x80 or more would otherwise extend its sign over the higher bits.
    saved.resize(4 + ((uint32_t(uint8_t(saved[0])) << 24) | (uint32_t(uint8_t(saved[1])) << 16) |
                      (uint32_t(uint8_t(saved[2])) << 8) | uint32_t(uint8_t(saved[3]))));
    ASSERT_EQ(::recv(flooder, saved.data() + 4, saved.size() - 4, MSG_WAITALL), ssize_t(saved.size() - 4));
    const auto savedReply = control::decodeServerMessage(saved.substr(4));
    ASSERT_TRUE(savedReply);
    ASSERT_FALSE(std::get<control::Reply>(*savedReply).error);

    // 64 answers of over 512 KiB each: far past the cap if all were kept.
    const auto loadAll = request({2, control::Operation::loadAll, {}, {}, {}, {}, {}});
    std::string frame = std::string(4, '\0') + loadAll;
    // The shifts are 24, 16, 8 and 0, so the highest byte goes first, as in writeFrame.
    for (int i = 0; i < 4; ++i) frame[i] = char(uint8_t(loadAll.size() >> (24 - 8 * i)));
    constexpr int requests = 64;
    for (int i = 0; i < requests; ++i) {
        // The service may cut the connection during this loop. MSG_NOSIGNAL turns that into an
        // error return, where SIGPIPE would end the whole test process.
        if (::send(flooder, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) break;
    }
    // Waits for the hangup only. Asking for POLLIN would return at once because of the answers
    // lying unread, and reading them now would relieve the very queue under test.
    pollfd hangup{flooder, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&hangup, 1, 10'000), 1) << "the service still holds the connection";
    EXPECT_TRUE(hangup.revents & (POLLHUP | POLLRDHUP));
    std::size_t received = 0;
    char buffer[64 * 1024];
    ssize_t n = 0;
    while ((n = ::read(flooder, buffer, sizeof buffer)) > 0) received += size_t(n);
    // A reset rather than an orderly end when requests were still unread.
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
    // Allows for the cap plus one frame of the largest size. All 64 answers would come to more
    // than 32 MiB.
    EXPECT_LT(received, ControlServer::defaultMaxQueuedBytes + control::maxFrameBytes);
    ::close(flooder);

    asio::io_context clientIO;
    SocketTunnelControl client(clientIO, socket_);
    std::optional<std::variant<std::vector<ConfigurationWithStatus>, PlatformError>> loaded;
    client.loadAll([&](auto result) { loaded = std::move(result); });
    while (!loaded && clientIO.run_one_for(std::chrono::seconds(10)) > 0) {
    }
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(std::holds_alternative<std::vector<ConfigurationWithStatus>>(*loaded));
    // The saved configuration is still there. The client runs under the same uid as the flooding
    // connection, so it sees that one entry.
    EXPECT_EQ(std::get<std::vector<ConfigurationWithStatus>>(*loaded).size(), 1u);
}

// One unprivileged user throws everything it can at the socket at once:
// more connections than the service has descriptors for, frames it never finishes, two million
// '[' in one frame, requests it never reads the answers to, and connections
// opened and dropped in a loop. Another user's request is still answered at
// once, again and again.
TEST_F(ControlSocketTest, OneUsersFloodsLeaveAnotherUserServed) {
    // Switching to other uids needs root, and without different uids there would be no other user
    // to serve.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other uids";
    ::chmod(root_.c_str(), 0755);
    // mkdtemp makes the directory for its owner alone; the change of mode just above lets
    // processes of other uids reach this path.
    const std::string path = socket_.string();
    auto frame = [](const std::string& body, std::size_t announced) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[i] = char(uint8_t(announced >> (24 - 8 * i)));
        return out + body;
    };
    const std::string loadAll = request({1, control::Operation::loadAll, {}, {}, {}, {}, {}});
    // A complete frame at the size cap, nothing but opening brackets, so it is refused only after
    // it has been received whole.
    const std::string nested = frame(std::string(control::maxFrameBytes, '['), control::maxFrameBytes);
    // Announces a frame at the cap but brings only 64 KiB of it, so it stays unfinished for as
    // long as the connection is open.
    const std::string half = frame(std::string(64 * 1024, ' '), control::maxFrameBytes);
    std::string pipelined;
    // Sixty-four whole requests back to back, whose answers the sender never reads.
    for (int i = 0; i < 64; ++i) pipelined += frame(loadAll, loadAll.size());
    const std::string one = frame(loadAll, loadAll.size());

    // Returns -1 when the connection is refused. The socket is closed first, since the endless
    // loop below would otherwise run out of descriptors.
    auto connectTo = [&path]() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    // As much as the socket takes without waiting: the service may stop
    // reading (one request at a time), which is the point.
    auto sendAll = [](int fd, const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            // A send may take only part of the bytes, so the next round goes on from done.
            // MSG_DONTWAIT makes it give up when the buffer is full.
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return;
            done += std::size_t(n);
        }
    };

    // The descriptors systemd gives a service by default (1,024), halved:
    // each connection costs the service a socket and a pidfd.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit serviceLimit = saved;
    // Only the soft limit goes down, so it can be raised again afterwards. The service runs in
    // this process and is bound by it: at two descriptors for each connection, 512 allow fewer
    // than 256, far below the 600 tried below.
    serviceLimit.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &serviceLimit), 0);

    // The child writes one byte here once its connections are in place, so the measured rounds do
    // not start early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t attacker = ::fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        // The groups change first, because a process that has given up root may no longer change
        // them. _exit ends the child without running the test program's exit handlers or
        // destructors.
        if (::setresgid(64010, 64010, 64010) != 0 || ::setresuid(64010, 64010, 64010) != 0) ::_exit(1);
        std::vector<int> held;
        for (int i = 0; i < 600; ++i) {
            const int fd = connectTo();
            // A refused connection is expected once the service is full; the loop simply tries the
            // next one.
            if (fd < 0) continue;
            held.push_back(fd);
            // The first 40 take turns: 0 sends half a frame, 1 the nested one, 2 the pipelined
            // requests, and 3 stays idle, ten of each kind. Connections from 40 on are all idle.
            switch (i < 40 ? i % 4 : 3) {
            case 0: sendAll(fd, half); break;
            case 1: sendAll(fd, nested); break;
            case 2: sendAll(fd, pipelined); break;
            default: break;  // idle
            }
        }
        (void)!::write(ready[1], "r", 1);
        // The connections in held stay open during this loop, so opening and closing comes on top
        // of them.
        for (;;) {  // churn until killed
            const int fd = connectTo();
            if (fd >= 0) ::close(fd);
        }
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    // The other user: a plain request, answered within a second.
    for (int round = 0; round < 3; ++round) {
        // Each round is a new process with a new connection, so it also measures whether the
        // service still accepts anyone.
        const pid_t victim = ::fork();
        ASSERT_GE(victim, 0);
        if (victim == 0) {
            // The exit code tells which step failed: 2 changing uid, 3 connecting, 4 writing, 5 no
            // answer in time, 6 an incomplete header.
            if (::setresgid(64011, 64011, 64011) != 0 || ::setresuid(64011, 64011, 64011) != 0) ::_exit(2);
            const int fd = connectTo();
            if (fd < 0) ::_exit(3);
            if (::write(fd, one.data(), one.size()) != ssize_t(one.size())) ::_exit(4);
            pollfd in{fd, POLLIN, 0};
            // One second, multiplied by the tests' common time scale.
            if (::poll(&in, 1, 1000 * test_support::kTimeScale) != 1) ::_exit(5);
            char header[4];
            ::_exit(::recv(fd, header, 4, MSG_WAITALL) == 4 ? 0 : 6);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(victim, &status, 0), victim);
        // A child killed by a signal has no exit code, so that case is told apart here and printed
        // as -1.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "round " << round << ": exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        // Spreads the rounds out: the third starts at least 1.4 seconds after the first, with the
        // flood still going on.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Connections that ask nothing, or stop half-way through a frame, are closed
// once their time is up; one that waits for the events it subscribed to is not.
TEST_F(ControlSocketTest, IdleAndTornConnectionsAreClosedSubscribersKept) {
    const int idle = rawConnect();
    const int torn = rawConnect();
    // Part of a frame announced as 100 bytes, so this connection falls under the frame timeout,
    // while the idle one, which sends nothing, falls under the idle timeout.
    writeFrame(torn, 100, R"({"id":1,)");
    asio::io_context clientIO;
    SocketTunnelControl subscriber(clientIO, socket_);
    // The outer optional says whether an answer has come, the inner one whether it was an error.
    std::optional<std::optional<PlatformError>> subscribed;
    bool lost = false;
    // Set before subscribing, so a loss at any later moment is noticed.
    subscriber.setDisconnectHandler([&] { lost = true; });
    subscriber.subscribe([](const control::StatusEvent&) {}, [&](auto error) { subscribed = error; });
    while (!subscribed && clientIO.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    ASSERT_TRUE(subscribed && !*subscribed);

    for (const int fd : {idle, torn}) {
        // Ten seconds is well above both limits, two and three seconds, so a slow machine does not
        // fail this.
        pollfd hangup{fd, POLLRDHUP, 0};
        EXPECT_EQ(::poll(&hangup, 1, 10'000), 1) << "still open";
        ::close(fd);
    }
    // Turns the client's loop for longer than the three-second idle limit without sending
    // anything. A hangup in that time would reach the disconnect handler.
    clientIO.run_for(std::chrono::seconds(4));
    EXPECT_FALSE(lost) << "a subscriber waits for events, it is not idle";
}

TEST_F(ControlSocketTest, NoServiceGivesConnectionLost) {
    asio::io_context clientIO;
    // Nothing listens at this path, so the connection attempt itself has to fail.
    SocketTunnelControl client(clientIO, root_ / "nobody.sock");
    std::optional<std::optional<PlatformError>> result;
    client.stopTunnel("x", [&](auto error) { result = error; });
    clientIO.run_for(std::chrono::seconds(5));
    // The callback must run even when there is no service, with an error; a caller is not left
    // waiting for an answer.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->code, int64_t(ErrorCode::connectionLost));
}

// An impostor listening where the client looks for the service: a process of
// another, unprivileged uid. The client must not talk to it.
TEST_F(ControlSocketTest, ServiceOfAnotherUserIsRefused) {
    // The listener has to run under a uid that is neither root nor this process's own, and only
    // root can start one.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another uid";
    const fs::path directory = root_ / "impostor";
    fs::create_directories(directory);
    ::chmod(root_.c_str(), 0711);
    ::chmod(directory.c_str(), 0777);
    // The modes set above let the other uid pass through root_ without listing it, and create its
    // socket in this directory.
    const fs::path path = directory / "netext.sock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups before uid, for once root is given up the groups can no longer be changed.
        if (::setresgid(64003, 64003, 64003) != 0 || ::setresuid(64003, 64003, 64003) != 0) ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // Binding and listening are done before the byte is written, so when the parent goes on, a
        // connection can succeed and any refusal is the client's own.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        for (;;) {
            const int peer = ::accept(fd, nullptr, nullptr);
            // Would answer anything; reads and holds the connection.
            char buffer[256];
            // Reads whatever comes and never answers. A client that went on with its request would
            // get no result here, and the check at the end would fail.
            while (peer >= 0 && ::read(peer, buffer, sizeof buffer) > 0) {
            }
        }
    }
    char byte = 0;
    // Blocks until the child reports that it is listening.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    asio::io_context clientIO;
    SocketTunnelControl client(clientIO, path);
    std::optional<std::optional<PlatformError>> result;
    client.stopTunnel("x", [&](auto error) { result = error; });
    // Ends at the first result, or after five seconds with nothing to run.
    while (!result && clientIO.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(result && *result);
    // The same code as when nobody listens, so callers handle both cases alike.
    EXPECT_EQ((*result)->code, int64_t(ErrorCode::connectionLost));
}

}  // namespace
}  // namespace zavo::netext
