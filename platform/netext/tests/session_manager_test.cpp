/*
 * Drives TunnelSessionManager through starts, stops, failures, removal and shutdown, and checks
 * the statuses, errors and side effects it reports. The fixture queues the manager's work on an
 * io_context that moves only when a test pumps it, so a test can act between two steps of a
 * session. A scripted provider leaves its completions in a shared probe, where the test calls,
 * delays or drops them, while a fake applier logs the settings it is given. The usual path is to
 * save a configuration, start it, pump, complete the start and pump again. One test builds its own
 * manager and runs the loop on a second thread, because there a blocked loop is the very thing to
 * detect.
 */
#include "zavo/netext/session_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include <asio/io_context.hpp>

#include "fakes.hpp"

namespace zavo::netext {
namespace {

namespace fs = std::filesystem;
using control::ErrorCode;
using testing::ApplierLog;
using testing::FakeApplier;
using testing::ProviderProbe;
using testing::ScriptedProvider;

constexpr const char* testProvider = "com.zavovpn.test.provider";
constexpr uid_t alice = 1000;
constexpr uid_t bob = 1001;
// A fixed clock reading, so connectedDate can be compared exactly.
constexpr int64_t fakeNow = 1'765'000'000'000;

// Returns equal settings on each call, so a test can apply one result and compare the log with
// another.
TunnelNetworkSettings sampleSettings() {
    TunnelNetworkSettings settings("203.0.113.7");
    settings.ipv4Settings = IPv4Settings{{"192.0.2.2"}, {"255.255.255.0"}, {{"0.0.0.0", "0.0.0.0"}}, {}};
    settings.mtu = 1280;
    return settings;
}

class SessionManagerTest : public ::testing::Test {
public:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/netext-sessions.XXXXXX";
        root_ = ::mkdtemp(pattern);
        store_ = std::make_unique<ConfigurationStore>(root_ / "configurations");
        // With an hour to go, the stop timeout can't fire during a test that only polls. A stop
        // then ends through the provider's answer or not at all.
        makeManager(std::chrono::hours(1));
    }
    // The manager goes first, while the store it points to and the directory still exist.
    void TearDown() override {
        manager_.reset();
        fs::remove_all(root_);
    }

    // Replaces the manager but keeps the store, probe, log and wanted list, so a test can call it
    // again for another timeout or to drop old subscriptions. The new manager is built before the
    // assignment destroys the old one.
    void makeManager(std::chrono::milliseconds stopTimeout) {
        TunnelSessionManager::Dependencies deps;
        // Both executors belong to the same io_context, so settings work also runs on the test's
        // thread, inside run().
        deps.executor = io_.get_executor();
        deps.settingsExecutor = io_.get_executor();
        // A plain pointer: the fixture keeps ownership, so store_ has to outlive the manager.
        deps.store = store_.get();
        // Each call makes a new provider, and all of them report to the same probe. The lambda
        // holds its own shared_ptr and doesn't depend on the fixture.
        deps.providers.add(testProvider, [probe = probe_] { return std::make_unique<ScriptedProvider>(probe); });
        deps.makeApplier = [log = log_] { return std::make_unique<FakeApplier>(log); };
        deps.now = [] { return fakeNow; };
        deps.stopTimeout = stopTimeout;
        // Destroyed at once, so the probe can tell; the manager's own thread
        // for this is shown below.
        deps.retire = [](std::unique_ptr<TunnelProvider> provider) { provider.reset(); };
        // Records each change as text, such as "1000 " followed by the identifier, or "none" once
        // no tunnel is wanted. Tests can then compare the whole history.
        deps.wantedChanged = [wanted = wanted_](const std::optional<WantedTunnel>& w) {
            wanted->push_back(w ? std::to_string(w->owner) + " " + w->identifier : "none");
        };
        manager_ = std::make_unique<TunnelSessionManager>(std::move(deps));
    }

    // Runs what is ready, including work queued along the way, and returns without waiting for
    // timers. The restart is needed because an io_context that has run out of work counts as
    // stopped, and poll() would then do nothing.
    void run() {
        io_.restart();
        io_.poll();
    }

    // Saves a configuration without setting an identifier and returns the one found in the
    // manager's result. If saving fails, the expectation records it and std::get then throws, so
    // the test can't go on with a made-up identifier.
    std::string add(uid_t owner, std::string provider = testProvider, bool enabled = true) {
        TunnelConfiguration configuration;
        configuration.localizedDescription = "Velkora Connect";
        configuration.enabled = enabled;
        configuration.protocolConfiguration =
            TunnelProviderProtocol{std::move(provider), "203.0.113.7", false,
                                   ProviderDictionary{{"schemaVersion", ProviderValue::integer(2)}}};
        auto result = manager_->save(owner, configuration);
        EXPECT_TRUE(std::holds_alternative<TunnelConfiguration>(result));
        return std::get<TunnelConfiguration>(result).identifier;
    }

    // Statuses seen by `owner`'s subscription, as numbers.
    std::shared_ptr<std::vector<int>> watch(uid_t owner) {
        // The list is shared with the callback, so it stays valid for as long as either side needs
        // it. The numbers used in the tests are 1 disconnected, 2 connecting, 3 connected, 4
        // reasserting and 5 disconnecting. The subscription handle is dropped, so the subscription
        // lasts as long as the manager.
        auto seen = std::make_shared<std::vector<int>>();
        manager_->subscribe(owner, [seen](const control::StatusEvent& event) {
            seen->push_back(static_cast<int>(event.connection.status));
        });
        return seen;
    }

    // On an error this records a failure and returns a default ConnectionInfo, which lets the
    // calling test carry on without an exception.
    ConnectionInfo statusOf(uid_t owner, const std::string& id) {
        auto result = manager_->status(owner, id);
        EXPECT_TRUE(std::holds_alternative<ConnectionInfo>(result));
        return std::holds_alternative<ConnectionInfo>(result) ? std::get<ConnectionInfo>(result) : ConnectionInfo{};
    }

    // Turns "no error" into 0, so one comparison covers both whether a call failed and how.
    static int64_t codeOf(const std::optional<PlatformError>& error) { return error ? error->code : 0; }

    // Starts `id` and lets the provider finish its start.
    void connect(uid_t owner, const std::string& id) {
        // The manager's calls return an optional error, so false means that the start was
        // accepted. A failed ASSERT leaves only this helper; the calling test continues.
        ASSERT_FALSE(manager_->startTunnel(owner, id, std::nullopt));
        run();
        ASSERT_TRUE(probe_->start);
        // Taking the completion out of the probe before calling it leaves the slot empty, so the
        // next start can't be mistaken for this one. std::nullopt reports success, and the second
        // run() lets the manager act on it.
        std::exchange(probe_->start, nullptr)(std::nullopt);
        run();
        ASSERT_EQ(statusOf(owner, id).status, VPNStatus::connected);
    }

    // Members are destroyed in reverse order, so manager_ comes last here in order to go before
    // the store and the io_context it uses.
    fs::path root_;
    asio::io_context io_;
    std::unique_ptr<ConfigurationStore> store_;
    std::shared_ptr<ProviderProbe> probe_ = std::make_shared<ProviderProbe>();
    std::shared_ptr<ApplierLog> log_ = std::make_shared<ApplierLog>();
    std::shared_ptr<std::vector<std::string>> wanted_ = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<TunnelSessionManager> manager_;
};

TEST_F(SessionManagerTest, ConnectAndDisconnect) {
    const auto id = add(alice);
    // Subscribing reports nothing by itself: the list checked at the end starts with 2, not with
    // the current 1.
    const auto seen = watch(alice);
    EXPECT_EQ(statusOf(alice, id).status, VPNStatus::disconnected);
    connect(alice, id);
    EXPECT_EQ(statusOf(alice, id).connectedDate, fakeNow);
    EXPECT_EQ(probe_->provider->protocolConfiguration().serverAddress, "203.0.113.7");
    EXPECT_EQ(probe_->provider->configurationOwner(), alice);

    ASSERT_FALSE(manager_->stopTunnel(alice, id));
    // The status changes inside stopTunnel, before the loop runs. The provider's answer, and with
    // it the end of the session, comes in the run() below.
    EXPECT_EQ(statusOf(alice, id).status, VPNStatus::disconnecting);
    run();
    const auto info = statusOf(alice, id);
    EXPECT_EQ(info.status, VPNStatus::disconnected);
    // The connection date belongs to the session and is cleared when it ends. A stop the user
    // asked for leaves no error either.
    EXPECT_FALSE(info.connectedDate);
    EXPECT_FALSE(info.lastDisconnectError);
    EXPECT_EQ(probe_->stopReason, StopReason::userInitiated);
    EXPECT_TRUE(probe_->destroyed);
    EXPECT_EQ(*seen, (std::vector<int>{2, 3, 5, 1}));
}

// How a session can end, and what the app sees of it.
TEST_F(SessionManagerTest, StatusTransitions) {
    // One way for a session to end. act is called once the start has been accepted and the
    // provider holds its completion; statuses is the full list of events expected, and
    // keptErrorCode the code left in lastDisconnectError, or none.
    struct Case {
        const char* name;
        std::function<void(SessionManagerTest&, const std::string&)> act;
        std::vector<int> statuses;
        std::optional<int64_t> keptErrorCode;
    };
    const PlatformError startError{"ZavoVPN", 2, "Не удалось запустить транспорт AmneziaWG. Проверьте профиль и сеть."};
    const std::vector<Case> cases = {
        {"failed start returns to disconnected and keeps the error",
         [&](SessionManagerTest& t, const std::string&) {
             // A failed start goes from 2 straight to 1, without passing through disconnecting.
             std::exchange(t.probe_->start, nullptr)(startError);
         },
         {2, 1}, 2},
        {"stop while connecting; the late start completion is ignored",
         [&](SessionManagerTest& t, const std::string& id) {
             // The completion is taken out first so that it can be called after the session has
             // ended. Its success must not bring the tunnel back: no 3 follows the final 1.
             auto start = std::exchange(t.probe_->start, nullptr);
             ASSERT_FALSE(t.manager_->stopTunnel(alice, id));
             t.run();
             start(std::nullopt);
         },
         {2, 5, 1}, std::nullopt},
        {"reasserting while connected, then connected again, then stop",
         [&](SessionManagerTest& t, const std::string& id) {
             std::exchange(t.probe_->start, nullptr)(std::nullopt);
             t.run();
             // Pumping between the two calls lets each change be handled on its own: 4 for
             // reasserting, then 3 again.
             t.probe_->provider->setReasserting(true);
             t.run();
             t.probe_->provider->setReasserting(false);
             t.run();
             ASSERT_FALSE(t.manager_->stopTunnel(alice, id));
         },
         {2, 3, 4, 3, 5, 1}, std::nullopt},
        {"a quick reasserting on and off is reported as both changes, in order",
         [&](SessionManagerTest& t, const std::string& id) {
             std::exchange(t.probe_->start, nullptr)(std::nullopt);
             t.run();
             // With no run() in between, both changes are pending together. Reading only the
             // latest flag would show no change at all, so the manager has to report each one.
             t.probe_->provider->setReasserting(true);
             t.probe_->provider->setReasserting(false);
             t.run();
             ASSERT_FALSE(t.manager_->stopTunnel(alice, id));
         },
         {2, 3, 4, 3, 5, 1}, std::nullopt},
        {"reasserting set during the start is reported once connected",
         [&](SessionManagerTest& t, const std::string& id) {
             // The flag is held back while the start is pending, so the list has no 4 before the
             // completion. Afterwards the status goes from 2 directly to 4, without a 3.
             t.probe_->provider->setReasserting(true);
             t.run();
             std::exchange(t.probe_->start, nullptr)(std::nullopt);
             t.run();
             ASSERT_FALSE(t.manager_->stopTunnel(alice, id));
         },
         {2, 4, 5, 1}, std::nullopt},
        {"provider gives up while connected",
         [&](SessionManagerTest& t, const std::string&) {
             std::exchange(t.probe_->start, nullptr)(std::nullopt);
             t.run();
             // The provider's own cancel passes through disconnecting like a user's stop, but its
             // error is kept.
             t.probe_->provider->cancelTunnelWithError(PlatformError{"ZavoVPN", 2, "gone"});
         },
         {2, 3, 5, 1}, 2},
        {"a start completion called twice counts once",
         [&](SessionManagerTest& t, const std::string& id) {
             // The same completion is called with success and then with an error. The second call
             // must change neither the status nor the kept error.
             auto start = std::exchange(t.probe_->start, nullptr);
             start(std::nullopt);
             start(startError);
             t.run();
             ASSERT_FALSE(t.manager_->stopTunnel(alice, id));
         },
         {2, 3, 5, 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = add(alice);
        const auto seen = watch(alice);
        ASSERT_FALSE(manager_->startTunnel(alice, id, std::nullopt));
        run();
        c.act(*this, id);
        // Several actions return right after asking for a stop, so this run() is what carries the
        // session to its end.
        run();
        EXPECT_EQ(*seen, c.statuses);
        const auto info = statusOf(alice, id);
        EXPECT_EQ(info.status, VPNStatus::disconnected);
        // Reduces the error to its code, so that an absent error and a wrong one are both told
        // apart from the expected value.
        EXPECT_EQ(info.lastDisconnectError ? std::optional<int64_t>(info.lastDisconnectError->code) : std::nullopt,
                  c.keptErrorCode);
        EXPECT_TRUE(probe_->destroyed);
        ASSERT_FALSE(manager_->remove(alice, id));
        // Without a new manager, the subscription of this case would stay active during the next
        // one.
        makeManager(std::chrono::hours(1));  // fresh subscriptions
    }
}

TEST_F(SessionManagerTest, NextStartClearsTheKeptError) {
    const auto id = add(alice);
    ASSERT_FALSE(manager_->startTunnel(alice, id, std::nullopt));
    run();
    // Fails the first start, so that an error is kept for the second start of the same
    // configuration to clear.
    std::exchange(probe_->start, nullptr)(PlatformError{"ZavoVPN", 3, "x"});
    run();
    ASSERT_TRUE(statusOf(alice, id).lastDisconnectError);
    connect(alice, id);
    EXPECT_FALSE(statusOf(alice, id).lastDisconnectError);
}

TEST_F(SessionManagerTest, ProviderThatNeverStopsIsDroppedAfterTheTimeout) {
    makeManager(std::chrono::milliseconds(20));
    // The provider now holds its stop completion, and nobody calls it, so the timeout is the one
    // way out.
    probe_->autoStop = false;
    const auto id = add(alice);
    connect(alice, id);
    ASSERT_FALSE(manager_->stopTunnel(alice, id));
    io_.restart();
    // run() would return before the timer is due, so this loop waits for real time: up to 100
    // rounds of 50 ms, about five seconds, against a timeout of 20 ms.
    for (int i = 0; i < 100 && statusOf(alice, id).status != VPNStatus::disconnected; ++i) {
        io_.run_one_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(statusOf(alice, id).status, VPNStatus::disconnected);
    // The provider is released even though it never answered the stop.
    EXPECT_TRUE(probe_->destroyed);
}

// A provider whose teardown hangs (its thread is stuck in a name lookup that
// gets no answer) is dropped after the stop timeout without holding up the
// manager's loop: the session ends, and the next tunnel starts, while the
// old provider is still being torn down elsewhere.
TEST(SessionManagerStuckProvider, TeardownThatHangsNeverBlocksTheLoop) {
    // Completes its start at once, never answers a stop, and blocks in its destructor until the
    // test releases it. The future is shared because the providers of both rounds wait for the
    // same signal.
    struct Stuck : TunnelProvider {
        explicit Stuck(std::shared_future<void> released) : released_(std::move(released)) {}
        ~Stuck() override { released_.wait(); }
        void startTunnel(std::optional<ProviderDictionary>, StartCompletion completion) override {
            completion(std::nullopt);
        }
        void stopTunnel(StopReason, StopCompletion) override {}  // never answers
        void handleAppMessage(Bytes, MessageCompletion) override {}
        std::shared_future<void> released_;
    };
    char pattern[] = "/tmp/netext-stuck.XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    ConfigurationStore store(root / "configurations");
    asio::io_context io;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    // Atomic because the factory counts on the loop's thread while the test reads the result on
    // its own.
    std::atomic<int> made{0};
    {
        // deps.retire is left unset, unlike in the fixture, so the manager's own way of destroying
        // a provider is under test. The fixture's version would destroy it on the loop and block
        // there.
        TunnelSessionManager::Dependencies deps;
        deps.executor = io.get_executor();
        deps.settingsExecutor = io.get_executor();
        deps.store = &store;
        deps.providers.add(testProvider, [&] {
            ++made;
            return std::make_unique<Stuck>(released);
        });
        deps.makeApplier = [] { return std::make_unique<FakeApplier>(std::make_shared<ApplierLog>()); };
        deps.now = [] { return fakeNow; };
        deps.stopTimeout = std::chrono::milliseconds(20);
        TunnelSessionManager manager(std::move(deps));
        TunnelConfiguration configuration;
        configuration.enabled = true;
        configuration.protocolConfiguration = TunnelProviderProtocol{testProvider, "192.0.2.1", false, std::nullopt};
        const auto id = std::get<TunnelConfiguration>(manager.save(1000, configuration)).identifier;
        // Checks the status before each step and runs at most one handler per step, so a
        // short-lived status isn't skipped. It gives up after 100 steps of at most 50 ms each. The
        // restart in every step is needed because the loop may have run out of work.
        auto statusIs = [&](VPNStatus wanted) {
            for (int i = 0; i < 100; ++i) {
                if (std::get<ConnectionInfo>(manager.status(1000, id)).status == wanted) return true;
                io.restart();
                io.run_one_for(std::chrono::milliseconds(50));
            }
            return false;
        };

        // The loop runs on a thread of its own, so a loop that blocks shows
        // as a deadline missed, not as a test that never ends.
        auto round = [&] {
            // The second round is the real proof: it starts a new tunnel while the first
            // provider's destructor is still waiting. These ASSERTs leave only the lambda, not the
            // test.
            ASSERT_FALSE(manager.startTunnel(1000, id, std::nullopt));
            ASSERT_TRUE(statusIs(VPNStatus::connected));
            ASSERT_FALSE(manager.stopTunnel(1000, id));
            ASSERT_TRUE(statusIs(VPNStatus::disconnected)) << "the loop is held up by the provider's teardown";
        };
        auto finished = std::async(std::launch::async, [&] {
            round();
            round();
        });
        // Each of the two rounds waits for two statuses, up to about five seconds apiece, so 20
        // seconds covers even the slow case in which nothing blocks.
        const bool inTime = finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // This has to come before get() and before the manager is destroyed. If the loop were
        // blocked in a destructor, get() would otherwise wait forever and the test would hang, not
        // fail.
        release.set_value();  // whatever happened, the old providers may go now
        finished.get();
        EXPECT_TRUE(inTime) << "the loop is held up by the provider's teardown";
        // One provider per start, so none was reused for the second round.
        EXPECT_EQ(made.load(), 2);
    }
    std::filesystem::remove_all(root);
}

TEST_F(SessionManagerTest, RefusedStarts) {
    const auto running = add(alice);
    const auto second = add(alice);
    const auto disabled = add(alice, testProvider, false);
    const auto unknown = add(alice, "com.zavovpn.nobody");
    // Has no protocol at all. Saving it is allowed; the refusal comes when it is started.
    TunnelConfiguration bare;
    bare.enabled = true;
    const auto noProtocol = std::get<TunnelConfiguration>(manager_->save(alice, bare)).identifier;
    // These four are tried before anything runs, so a running tunnel can't be the reason for the
    // refusal.
    EXPECT_EQ(codeOf(manager_->startTunnel(alice, disabled, std::nullopt)), int64_t(ErrorCode::configurationDisabled));
    EXPECT_EQ(codeOf(manager_->startTunnel(alice, unknown, std::nullopt)), int64_t(ErrorCode::noProvider));
    EXPECT_EQ(codeOf(manager_->startTunnel(alice, noProtocol, std::nullopt)), int64_t(ErrorCode::invalidConfiguration));
    EXPECT_EQ(codeOf(manager_->startTunnel(alice, "no-such-id", std::nullopt)), int64_t(ErrorCode::notFound));

    connect(alice, running);
    const auto bobs = add(bob);
    EXPECT_EQ(codeOf(manager_->startTunnel(alice, second, std::nullopt)), int64_t(ErrorCode::anotherTunnelRunning));
    // Starting the tunnel that is already running is refused too, and not treated as a success.
    EXPECT_EQ(codeOf(manager_->startTunnel(alice, running, std::nullopt)), int64_t(ErrorCode::anotherTunnelRunning));
    EXPECT_EQ(codeOf(manager_->startTunnel(bob, bobs, std::nullopt)), int64_t(ErrorCode::tunnelOfAnotherUser))
        << "another user is told someone else's tunnel runs";
    // Gives anything a refused start might have queued the chance to run, before checking that the
    // first tunnel is untouched.
    run();
    EXPECT_EQ(statusOf(alice, running).status, VPNStatus::connected);
    EXPECT_EQ(statusOf(alice, second).status, VPNStatus::disconnected);
    EXPECT_EQ(statusOf(bob, bobs).status, VPNStatus::disconnected);
}

// Everything another uid may try against Alice's running tunnel.
TEST_F(SessionManagerTest, AnotherOwnerCannotSeeOrTouchAConfiguration) {
    const auto id = add(alice);
    // Bob subscribes before Alice connects, so any event leaking across owners would be in his
    // list.
    const auto bobSeen = watch(bob);
    connect(alice, id);
    const auto notFound = int64_t(ErrorCode::notFound);

    // Bob gets the same notFound as for an identifier that doesn't exist, so the answers don't
    // reveal that this one does. Even the start says notFound and not tunnelOfAnotherUser:
    // ownership of the configuration is settled before the running tunnel is considered.
    EXPECT_TRUE(manager_->loadAll(bob).empty());
    EXPECT_EQ(std::get<PlatformError>(manager_->status(bob, id)).code, notFound);
    EXPECT_EQ(codeOf(manager_->stopTunnel(bob, id)), notFound);
    EXPECT_EQ(codeOf(manager_->remove(bob, id)), notFound);
    EXPECT_EQ(codeOf(manager_->startTunnel(bob, id, std::nullopt)), notFound);
    // Saving with an identifier already set would update that configuration, so it must be refused
    // when the owner is someone else.
    TunnelConfiguration overwrite;
    overwrite.identifier = id;
    EXPECT_EQ(std::get<PlatformError>(manager_->save(bob, overwrite)).code, notFound);
    std::optional<TunnelSessionManager::MessageResult> answer;
    // The result comes through a callback, which may be called only once the loop runs. The empty
    // message list below shows that nothing reached Alice's provider.
    manager_->sendProviderMessage(bob, id, Bytes{1}, [&](auto result) { answer = std::move(result); });
    run();
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<PlatformError>(*answer).code, notFound);
    EXPECT_TRUE(probe_->messages.empty());

    EXPECT_EQ(statusOf(alice, id).status, VPNStatus::connected);
    ASSERT_EQ(manager_->loadAll(alice).size(), 1u);
    EXPECT_EQ(manager_->loadAll(alice)[0].connection.status, VPNStatus::connected);
    EXPECT_EQ(manager_->loadAll(alice)[0].configuration.localizedDescription, "Velkora Connect");
    EXPECT_TRUE(bobSeen->empty());
}

TEST_F(SessionManagerTest, NetworkSettingsGoThroughTheApplier) {
    const auto id = add(alice);
    // The start is left uncompleted on purpose: a provider may apply its settings while the tunnel
    // is still connecting.
    ASSERT_FALSE(manager_->startTunnel(alice, id, std::nullopt));
    run();
    std::vector<std::optional<PlatformError>> results;
    const auto record = [&](std::optional<PlatformError> error) { results.push_back(std::move(error)); };
    probe_->provider->setTunnelNetworkSettings(sampleSettings(), record);
    run();
    // Makes the applier refuse once with this text. The provider has to receive settingsFailed
    // with the text in its description, or the cause would be lost.
    log_->failNext = "RTM_NEWROUTE: File exists";
    probe_->provider->setTunnelNetworkSettings(sampleSettings(), record);
    run();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0]);
    ASSERT_TRUE(results[1]);
    EXPECT_EQ(results[1]->code, int64_t(ErrorCode::settingsFailed));
    EXPECT_NE(results[1]->localizedDescription.find("RTM_NEWROUTE: File exists"), std::string::npos);
    // The log holds just the first settings, as the refused ones were not applied.
    ASSERT_EQ(log_->applied.size(), 1u);
    EXPECT_EQ(log_->applied[0], sampleSettings());

    // None removes them; the session goes on.
    probe_->provider->setTunnelNetworkSettings(std::nullopt, record);
    run();
    EXPECT_EQ(log_->reverts, 1);
    EXPECT_FALSE(log_->active);
    // Applied again so that the stop below has something to undo. That makes the second revert;
    // the first came from passing no settings.
    probe_->provider->setTunnelNetworkSettings(sampleSettings(), record);
    run();
    EXPECT_TRUE(log_->active);

    // The stop undoes them.
    ASSERT_FALSE(manager_->stopTunnel(alice, id));
    run();
    EXPECT_FALSE(log_->active);
    EXPECT_EQ(log_->reverts, 2);
    EXPECT_TRUE(probe_->destroyed);
}

TEST_F(SessionManagerTest, LateSettingsOfAnEndedSessionAreRefused) {
    const auto id = add(alice);
    connect(alice, id);
    // Keep the provider alive past its session by not letting it stop yet.
    probe_->autoStop = false;
    ASSERT_FALSE(manager_->stopTunnel(alice, id));
    // Lets the provider receive the stop and leave its completion in the probe. The session stays
    // in disconnecting until that completion is called.
    run();
    // The pointer is good until the next run(), in which the session ends and the provider is
    // destroyed.
    auto* provider = probe_->provider;
    std::exchange(probe_->stop, nullptr)();
    // Queued before the session ends, handled after: refused.
    std::optional<PlatformError> result;
    provider->setTunnelNetworkSettings(sampleSettings(), [&](auto error) { result = std::move(error); });
    run();
    // The provider still gets an answer, notRunning, so its completion isn't silently dropped. The
    // applier sees nothing.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, int64_t(ErrorCode::notRunning));
    EXPECT_TRUE(log_->applied.empty());
}

TEST_F(SessionManagerTest, ProviderMessages) {
    const auto id = add(alice);
    std::vector<TunnelSessionManager::MessageResult> answers;
    const auto record = [&](TunnelSessionManager::MessageResult result) { answers.push_back(std::move(result)); };

    manager_->sendProviderMessage(alice, id, Bytes{1}, record);  // not running
    connect(alice, id);
    // The message reaches the provider within this call: its completion is taken from the probe on
    // the next line, with no run() in between.
    manager_->sendProviderMessage(alice, id, Bytes{1}, record);
    std::exchange(probe_->message, nullptr)(Bytes{'{', '}'});
    manager_->sendProviderMessage(alice, id, Bytes{2}, record);
    std::exchange(probe_->message, nullptr)(std::nullopt);
    manager_->sendProviderMessage(alice, id, Bytes{3}, record);
    // Destroying the completion uncalled counts as an empty answer, so the app isn't left waiting.
    probe_->message = nullptr;  // the provider drops it without answering
    run();

    // Four messages, four answers, in the order they were sent.
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(std::get<PlatformError>(answers[0]).code, int64_t(ErrorCode::notRunning));
    EXPECT_EQ(std::get<std::optional<Bytes>>(answers[1]), Bytes({'{', '}'}));
    EXPECT_EQ(std::get<std::optional<Bytes>>(answers[2]), std::nullopt);
    EXPECT_EQ(std::get<std::optional<Bytes>>(answers[3]), std::nullopt);
    // The first send found no running tunnel and never reached the provider, so the {1} here comes
    // from the second.
    EXPECT_EQ(probe_->messages, (std::vector<Bytes>{{1}, {2}, {3}}));
}

TEST_F(SessionManagerTest, RemovingARunningConfigurationStopsIt) {
    const auto id = add(alice);
    const auto seen = watch(alice);
    connect(alice, id);
    // Removal succeeds while the tunnel runs, and the stop follows. Although the configuration is
    // gone, its subscriber still sees 5 and 1, so an app isn't left showing it as connected.
    ASSERT_FALSE(manager_->remove(alice, id));
    run();
    EXPECT_EQ(probe_->stopReason, StopReason::configurationRemoved);
    EXPECT_TRUE(probe_->destroyed);
    EXPECT_TRUE(manager_->loadAll(alice).empty());
    EXPECT_EQ(*seen, (std::vector<int>{2, 3, 5, 1}));
    // A new configuration can start right away.
    connect(alice, add(alice));
}

TEST_F(SessionManagerTest, ShutdownStopsTheRunningTunnel) {
    const auto id = add(alice);
    connect(alice, id);
    bool done = false;
    // The callback reports that the shutdown is complete; here that includes stopping the provider
    // and destroying it.
    manager_->shutdown([&] { done = true; });
    run();
    EXPECT_TRUE(done);
    EXPECT_EQ(probe_->stopReason, StopReason::serviceShutdown);
    EXPECT_TRUE(probe_->destroyed);
}

// A tunnel stays wanted from its start until it ends for any reason but the
// service's own shutdown; that one keeps the leak guard for the next start.
TEST_F(SessionManagerTest, TheWantedTunnelEndsWithItsSessionUnlessTheServiceStops) {
    // Each case ends a connected tunnel in another way; stillWanted tells whether its name must
    // remain as the last one reported.
    const struct {
        const char* name;
        std::function<void(SessionManagerTest&, const std::string&)> end;
        bool stillWanted;
    } cases[] = {
        {"its user stops it", [](SessionManagerTest& t, const std::string& id) { (void)t.manager_->stopTunnel(alice, id); },
         false},
        {"the configuration is removed",
         [](SessionManagerTest& t, const std::string& id) { (void)t.manager_->remove(alice, id); }, false},
        {"the provider gives up",
         [](SessionManagerTest& t, const std::string&) { t.probe_->provider->cancelTunnelWithError(std::nullopt); },
         false},
        {"the service shuts down", [](SessionManagerTest& t, const std::string&) { t.manager_->shutdown([] {}); }, true},
        {"its user stopped it just before the service shuts down",
         [](SessionManagerTest& t, const std::string& id) {
             (void)t.manager_->stopTunnel(alice, id);
             t.manager_->shutdown([] {});
         },
         false},
    };
    for (const auto& c : cases) {
        *log_ = ApplierLog{};
        // Cleared in place because the manager's callback holds this same list; a new list would
        // not be filled. The log is reset above for the same reason, as both outlive a manager.
        wanted_->clear();
        const auto id = add(alice);
        connect(alice, id);
        // Settings have to be in place, or the end of the session would have nothing to revert.
        probe_->provider->setTunnelNetworkSettings(sampleSettings(), [](auto) {});
        run();
        c.end(*this, id);
        run();
        // Answers a stop that the provider may still be holding, so the session can finish. If
        // none is held, nothing is called.
        if (probe_->stop) std::exchange(probe_->stop, nullptr)();
        run();
        const std::string named = std::to_string(alice) + " " + id;
        // The start reports the name, for example "1000 " and the identifier, and the end adds
        // "none". After a shutdown the name stays the last entry.
        const std::vector<std::string> expected =
            c.stillWanted ? std::vector<std::string>{named} : std::vector<std::string>{named, "none"};
        EXPECT_EQ(*wanted_, expected) << c.name;
        // Exactly one kind of revert happens per case: a shutdown removes the settings but keeps
        // the guard, and any other end here removes them completely.
        EXPECT_EQ(log_->revertsKeepingGuard, c.stillWanted ? 1 : 0) << c.name;
        EXPECT_EQ(log_->reverts, c.stillWanted ? 0 : 1) << c.name;
        // A manager that was shut down is not reused: the next case starts with a new one.
        makeManager(std::chrono::hours(1));
    }
}

TEST_F(SessionManagerTest, UnsubscribedCallbacksAreNotCalled) {
    const auto id = add(alice);
    int calls = 0;
    const auto subscription = manager_->subscribe(alice, [&](const control::StatusEvent&) { ++calls; });
    ASSERT_FALSE(manager_->startTunnel(alice, id, std::nullopt));
    // Unsubscribing comes after the start but before the loop runs. The one call counted is the
    // connecting event, sent from within startTunnel; the connected event that follows must not
    // arrive.
    manager_->unsubscribe(subscription);
    run();
    std::exchange(probe_->start, nullptr)(std::nullopt);
    run();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zavo::netext
