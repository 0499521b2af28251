/*
 * Runs a real DirectProfileClient against a vault scripted inside the test process and checks
 * which result text the caller gets, and that repeated completions do not slip through. The
 * fixture builds a description of the app and the service, and the vault listens on a socket named
 * after the service in a temporary directory; both ends use the loop thread's io context. A
 * request passes from the client through the call channel to the test's script, and the reply
 * comes back into a Completions object on which the test thread blocks. The fixture needs root,
 * and a vault must be constructed before the client call that is meant to reach it.
 */
#include "zavo/app/direct_profile_client.hpp"

#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include "zavo/test_support/loop_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "zavo/common/direct_profile_vault.hpp"
#include "zavo/common/linux_wording.hpp"
#include "zavo/keychain/item_file.hpp"
#include "zavo/xpc/call_channel.hpp"
#include "zavo/xpc/listener.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using DirectProfileVault::Reply;
using DirectProfileVault::Request;
using DirectProfileVault::Selector;

constexpr const char* team = "ABCDE12345";
// Names the socket file the vault listens on and is also the ZavoMachService value given to the
// client, so the two ends meet because they share this constant.
constexpr const char* serviceName = "ABCDE12345.com.zavovpn.ZavoMac.vault";

using ::zavo::test_support::LoopThread;

// A vault stand-in in this process, answering each call as the test says.
// This test program is registered as the service's program, so the client's
// check of the listener passes when the test runs as root.
class ScriptedVault {
public:
    using Script = std::function<void(const Request&, xpc::CallChannel::Responder&, xpc::Connection&)>;

    // The listener is created in the constructor body, on the loop, when all the members its
    // callbacks touch already exist.
    ScriptedVault(LoopThread& loop, const fs::path& runtime, Script script) : loop_(loop), script_(std::move(script)) {
        listener_ = loop.run([&] {
            return std::make_unique<xpc::Listener>(
                loop.io(), runtime / (std::string(serviceName) + ".sock"),
                xpc::Listener::Options{fs::perms(0666), DirectProfileVault::maximumMessageBytes + 5},
                [this](const std::shared_ptr<xpc::Connection>& c) {
                    // Counted on accept, before a request has been read, so a test can tell "never
                    // connected" from "connected but sent nothing".
                    ++connections;
                    c->setInvalidationHandler([this] { ++invalidations; });
                    auto channel = xpc::CallChannel::attach(c);
                    // The connection is captured weakly so that this handler does not keep it
                    // alive. If it is gone, or the body does not decode, the request is dropped
                    // unanswered and does not show up in seen().
                    channel->setRequestHandler([this, weak = std::weak_ptr(c)](xpc::Bytes body,
                                                                               xpc::CallChannel::Responder responder) {
                        auto self = weak.lock();
                        auto request = DirectProfileVault::decodeRequest(body);
                        if (!self || !request) return;
                        {
                            // The lock ends with this block, before the script runs: std::mutex is
                            // not recursive, so a script that called seen() with it still held
                            // would deadlock.
                            std::lock_guard lock(mutex);
                            requests.push_back(request->selector);
                        }
                        script_(*request, responder, *self);
                    });
                    return true;
                });
        });
    }
    ~ScriptedVault() {
        // The listener is reset on the loop before the members go, because its accept callback
        // holds a raw pointer to this object.
        loop_.run([this] { listener_.reset(); return 0; });
    }

    std::vector<Selector> seen() {
        // Returns a copy taken under the lock, since the loop's callbacks may append while the
        // test reads.
        std::lock_guard lock(mutex);
        return requests;
    }

    // Atomic because the connection callbacks increment these while the test thread reads or polls
    // them.
    std::atomic<int> connections{0};
    std::atomic<int> invalidations{0};

private:
    LoopThread& loop_;
    Script script_;
    std::unique_ptr<xpc::Listener> listener_;
    std::mutex mutex;
    std::vector<Selector> requests;
};

// Answers the version call with `version`, then `then` for the operation.
ScriptedVault::Script versionThen(std::string version,
                                  std::function<std::optional<Reply>(const Request&)> then = nullptr) {
    // Both values are captured by copy, as the script outlives this call. A version request never
    // reaches `then`. For the other selectors, a null `then` or a nullopt from it means no reply
    // is sent.
    return [version, then](const Request& request, xpc::CallChannel::Responder& responder, xpc::Connection&) {
        if (request.selector == Selector::version) {
            responder.reply(DirectProfileVault::encode(Reply{version, std::nullopt}));
        } else if (then) {
            if (auto reply = then(request)) {
                responder.reply(DirectProfileVault::encode(*reply));
            }
        }
    };
}

// Collects completions; a test checks there was exactly one.
template <typename T>
struct Completions {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<T> values;

    // The returned function keeps a raw pointer to this object, which must therefore outlive the
    // call it is passed to. Values are appended rather than overwritten, so a second completion
    // raises count() to 2 instead of hiding the first.
    std::function<void(T)> handler() {
        return [this](T value) {
            std::lock_guard lock(mutex);
            values.push_back(std::move(value));
            changed.notify_all();
        };
    }
    // The predicate also covers a completion that arrived before the wait began. The default limit
    // of 20 seconds is longer than the client's own 10, so a client timeout still arrives as a
    // value. If nothing comes, the failed expectation is what reports it: the default T returned
    // for a Result would read as "ok" in textOf.
    T waitFirst(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, limit, [&] { return !values.empty(); }));
        return values.empty() ? T{} : values.front();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return values.size();
    }
};

std::string textOf(const DirectProfileClient::Result& result) { return result ? result->localizedDescription() : "ok"; }
// The "account " prefix keeps a returned account from being mistaken for an error text when both
// are compared as strings.
std::string textOf(const DirectProfileClient::StoreResult& result) {
    if (const auto* error = std::get_if<DomainError>(&result)) return error->localizedDescription();
    return "account " + std::get<std::string>(result);
}

// Tests change environment_ before they build a client. GoogleTest makes a new fixture object for
// each test, so such changes do not leak into the next one, but within a test they last until
// undone.
class DirectProfileClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, though TearDown still runs.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the service's program must be root-owned for the client to trust it";
        }
        // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a
        // writable string.
        std::string pattern = (fs::temp_directory_path() / "zavo-client-XXXXXX").string();
        runtime_ = ::mkdtemp(pattern.data());
        environment_.appBundle = BundleInfo({{"CFBundleVersion", std::string("1.0")},
                                             {"ZavoTeamIdentifier", std::string(team)},
                                             {"ZavoMachService", std::string(serviceName)}});
        environment_.extensionBundle =
            BundleInfo({{"CFBundleIdentifier", std::string(extensionBundleIdentifier)},
                        {"ZavoTeamIdentifier", std::string(team)},
                        {"ZavoExecutables", std::vector<std::string>{*keychain::currentExecutable()}}});
        environment_.runtimeDirectory = runtime_;
        // Set by hand and unrelated to the root user running the test. Accounts the client accepts
        // must begin with user/501/, which is why the cases below spell that number out.
        environment_.uid = 501;
    }
    void TearDown() override {
        // After a skipped SetUp the path is still empty and there is nothing to remove. The
        // error_code overload keeps a failed cleanup from throwing.
        std::error_code ignored;
        fs::remove_all(runtime_, ignored);
    }

    DirectProfileClient::Result check() {
        DirectProfileClient client(loop_.io(), environment_);
        Completions<DirectProfileClient::Result> done;
        client.checkVersion(done.handler());
        auto result = done.waitFirst();
        // Gives a wrongly repeated completion time to arrive before the count is checked; without
        // the pause a duplicate could land just after it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(done.count(), 1u);
        return result;
    }
    DirectProfileClient::StoreResult store(const std::string& text = "profile") {
        DirectProfileClient client(loop_.io(), environment_);
        Completions<DirectProfileClient::StoreResult> done;
        // The vault sees this text as argument 0, and the identifier the client made up for the
        // profile as argument 1.
        client.store(text, done.handler());
        auto result = done.waitFirst();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(done.count(), 1u);
        return result;
    }

    LoopThread loop_;
    fs::path runtime_;
    DirectProfileClient::Environment environment_;
};

TEST_F(DirectProfileClientTest, AVaultThatNeverAnswersFailsTheCallAfterTheTimeLimitOnce) {
    std::mutex heldMutex;
    std::vector<xpc::CallChannel::Responder> held;
    ScriptedVault vault(loop_, runtime_, [&](const Request&, xpc::CallChannel::Responder& responder, xpc::Connection&) {
        std::lock_guard lock(heldMutex);
        // Moving the responder out keeps the call open after the script returns. Letting it be
        // destroyed would be a dropped call, a different case that is tested further down.
        held.push_back(std::move(responder));
    });
    DirectProfileClient client(loop_.io(), environment_);  // the real 10-second limit
    Completions<DirectProfileClient::Result> done;
    // Taken before the call, so a delay in starting it can only lengthen the measured time and
    // cannot make the lower bound fail.
    const auto started = std::chrono::steady_clock::now();
    client.checkVersion(done.handler());
    EXPECT_EQ(textOf(done.waitFirst()), DirectProfileClient::unavailableText);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The client closed its connection; a late answer resumes nobody.
    for (int i = 0; i < 100 && vault.invalidations.load() == 0; ++i) {
        // The vault learns of the close asynchronously, so this polls up to 100 times at 10 ms,
        // about one second in all.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(vault.invalidations.load(), 1);
    {
        std::lock_guard lock(heldMutex);
        for (auto& responder : held) {
            responder.reply(DirectProfileVault::encode(Reply{"1.0", std::nullopt}));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(done.count(), 1u);
}

TEST_F(DirectProfileClientTest, AnAnswerFollowedByAHangUpResumesTheCallerOnce) {
    ScriptedVault vault(loop_, runtime_, [](const Request&, xpc::CallChannel::Responder& responder, xpc::Connection& c) {
        // The reply and the hang-up reach the client back to back. The answer must win, and the
        // hang-up must not complete the call a second time; check() verifies the count.
        responder.reply(DirectProfileVault::encode(Reply{"1.0", std::nullopt}));
        c.invalidate();
    });
    EXPECT_EQ(textOf(check()), "ok");
}

TEST_F(DirectProfileClientTest, VersionsMustMatchExactly) {
    struct Case { const char* served; std::optional<std::string> app; std::string expected; };
    const std::vector<Case> cases = {
        {"1.0", "1.0", "ok"},
        {"1.1", "1.0", std::string(DirectProfileClient::versionMismatchText)},
        {"1.0 ", "1.0", std::string(DirectProfileClient::versionMismatchText)},
        {"", "1.0", std::string(DirectProfileClient::versionMismatchText)},
        // An app without a version can never talk to the vault.
        {"", std::nullopt, std::string(DirectProfileClient::versionMismatchText)},
    };
    for (const auto& c : cases) {
        // The vault of the previous case is destroyed at the end of its iteration, so one listener
        // at a time uses the socket path.
        ScriptedVault vault(loop_, runtime_, versionThen(c.served));
        // Starts from the bundle the previous case left behind. That is harmless because each case
        // either sets the version or erases it.
        auto values = environment_.appBundle.values();
        if (c.app) values["CFBundleVersion"] = *c.app; else values.erase("CFBundleVersion");
        environment_.appBundle = BundleInfo(values);
        EXPECT_EQ(textOf(check()), c.expected) << c.served;
    }
}

TEST_F(DirectProfileClientTest, StoreChecksTheAccountItGetsBack) {
    // The vault under test answers with what each case says, built from the
    // identifier the client sent.
    struct Case {
        const char* name;
        // The client picks a new identifier for each store, so the reply has to be built from the
        // one just received. With identifier X and uid 501, user/501/profile/X is accepted, while
        // user/502/profile/X gives the wrong-account text.
        std::function<Reply(const std::string& identifier)> reply;
        std::string expected;  // "" = the right account
    };
    // Used in two cases: alone, and next to a correct account. Both expect the error's text, so an
    // error outranks an account in the same reply.
    const DomainError vaultError("VelkoraDirect", 1, std::string(wording::vaultStoreFailed.text));
    const std::vector<Case> cases = {
        {"right account", [](const std::string& id) { return Reply{"user/501/profile/" + id, std::nullopt}; }, ""},
        {"another identifier",
         [](const std::string&) { return Reply{"user/501/profile/7c9e6679-7425-40de-944b-e07fc1f90ae7", std::nullopt}; },
         std::string(DirectProfileClient::wrongAccountText)},
        {"another user", [](const std::string& id) { return Reply{"user/502/profile/" + id, std::nullopt}; },
         std::string(DirectProfileClient::wrongAccountText)},
        {"neither account nor error", [](const std::string&) { return Reply{}; },
         std::string(DirectProfileClient::noAccountText)},
        {"an error", [&](const std::string&) { return Reply{std::nullopt, vaultError}; },
         vaultError.localizedDescription()},
        {"account and error", [&](const std::string& id) { return Reply{"user/501/profile/" + id, vaultError}; },
         vaultError.localizedDescription()},
    };
    for (const auto& c : cases) {
        // Declared before the vault because the script writes to it by reference. It is read after
        // store() has returned, by which time the script has run if the vault was reached.
        std::string sentIdentifier;
        ScriptedVault vault(loop_, runtime_, versionThen("1.0", [&](const Request& request) -> std::optional<Reply> {
            EXPECT_EQ(request.selector, Selector::store);
            EXPECT_EQ(request.arguments.at(0), "profile");
            sentIdentifier = request.arguments.at(1);
            return c.reply(sentIdentifier);
        }));
        const auto result = store();
        if (c.expected.empty()) {
            EXPECT_TRUE(DirectVPNContract::isCanonicalLowercaseUUID(sentIdentifier)) << sentIdentifier;
            EXPECT_EQ(textOf(result), "account user/501/profile/" + sentIdentifier) << c.name;
        } else {
            EXPECT_EQ(textOf(result), c.expected) << c.name;
        }
    }
}

TEST_F(DirectProfileClientTest, AUserBelowTheAccountRangeGetsTheAccountError) {
    // The vault's answer matches this uid and the sent identifier, so the error can come only from
    // 499 being too low, not from a wrong account. The expected text says that the profile's owner
    // or identifier is invalid.
    environment_.uid = 499;
    ScriptedVault vault(loop_, runtime_, versionThen("1.0", [](const Request& request) -> std::optional<Reply> {
        return Reply{"user/499/profile/" + request.arguments.at(1), std::nullopt};
    }));
    EXPECT_EQ(textOf(store()), "Некорректный владелец или идентификатор профиля.");
}

TEST_F(DirectProfileClientTest, RemovePassesTheVaultsAnswerOn) {
    const DomainError failure("VelkoraDirect", 1, "Не удалось удалить ключ профиля.");
    // An empty Reply means success for remove, whereas the store test expects the same reply to
    // give the no-account error.
    for (const auto& answer : {Reply{}, Reply{std::nullopt, failure}}) {
        ScriptedVault vault(loop_, runtime_, versionThen("1.0", [&](const Request& request) -> std::optional<Reply> {
            // "x" is not a UUID, yet it must arrive unchanged: remove passes the account on as
            // given and leaves judging it to the vault.
            EXPECT_EQ(request, Request::remove("user/501/profile/x"));
            return answer;
        }));
        DirectProfileClient client(loop_.io(), environment_);
        Completions<DirectProfileClient::Result> done;
        client.remove("user/501/profile/x", done.handler());
        // Compares the whole optional error rather than its text, so an empty result is checked as
        // well.
        EXPECT_EQ(done.waitFirst(), answer.error);
    }
}

TEST_F(DirectProfileClientTest, EveryWayTheVaultIsUnreachableEndsInOneText) {
    const std::string unavailable(DirectProfileClient::unavailableText);
    // Nobody listens.
    EXPECT_EQ(textOf(check()), unavailable);
    // The listener is not the service's registered program.
    {
        ScriptedVault vault(loop_, runtime_, versionThen("1.0"));
        // Kept so the real executable list can be put back; otherwise the scripts below would fail
        // at the listener check and never run.
        auto saved = environment_.extensionBundle;
        environment_.extensionBundle =
            BundleInfo({{"CFBundleIdentifier", std::string(extensionBundleIdentifier)},
                        {"ZavoTeamIdentifier", std::string(team)},
                        {"ZavoExecutables", std::vector<std::string>{"/usr/libexec/zavo/zavo-packet-tunnel"}}});
        EXPECT_EQ(textOf(check()), unavailable);
        EXPECT_TRUE(vault.seen().empty());  // nothing was sent to it
        environment_.extensionBundle = saved;
    }
    // It answers with something that is not a reply of ours, hangs up, or drops the call.
    const std::vector<ScriptedVault::Script> broken = {
        [](const Request&, xpc::CallChannel::Responder& r, xpc::Connection&) { r.reply(xpc::Bytes{9, 9, 9}); },
        [](const Request&, xpc::CallChannel::Responder&, xpc::Connection& c) { c.invalidate(); },
        [](const Request&, xpc::CallChannel::Responder&, xpc::Connection&) {},
    };
    for (const auto& script : broken) {
        // These scripts treat the version request like any other, so check() already fails on its
        // first call.
        ScriptedVault vault(loop_, runtime_, script);
        EXPECT_EQ(textOf(check()), unavailable);
    }
}

TEST_F(DirectProfileClientTest, ContractErrorsOfTheAppsOwnDescriptionComeFirst) {
    // A vault with the matching version is listening, so neither an unreachable service nor a
    // version mismatch can explain the errors below.
    ScriptedVault vault(loop_, runtime_, versionThen("1.0"));
    // Both cases start from this complete copy, so the second one has its service name back and
    // fails on the team alone.
    const auto full = environment_.appBundle.values();
    auto withoutService = full;
    withoutService.erase("ZavoMachService");
    environment_.appBundle = BundleInfo(withoutService);
    // The text says the VPN component was built without a developer team; the one below says its
    // signature could not be verified.
    EXPECT_EQ(textOf(check()), "VPN-компонент собран без команды разработчика.");
    auto withoutTeam = full;
    withoutTeam["ZavoTeamIdentifier"] = std::string("not a team");
    environment_.appBundle = BundleInfo(withoutTeam);
    EXPECT_EQ(textOf(check()), "Не удалось проверить подпись VPN-компонента.");
    // Zero accepted connections shows that the description is checked before the client tries to
    // connect.
    EXPECT_EQ(vault.connections.load(), 0);
}

}  // namespace
}  // namespace zavo
