// The authorizer against a fake polkit Authority on a private bus: what it
// asks polkit about a process, what it makes of the answers, and what it
// allows where polkit does not run.
#include "zavo/netext/system/authorizer.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "private_bus.hpp"

namespace zavo::netext::system {
namespace {

// One CheckAuthorization request as it was received. The defaults, such as uid -1, remain where
// the request did not carry a key, so a missing value shows up in the comparisons.
struct Asked {
    std::string kind;
    uint32_t pid = 0;
    uint64_t startTime = 0;
    int32_t uid = -1;
    std::string action;
    uint32_t flags = 0;
};

// Shared between the bus handler and the tests. The handler takes the mutex before it touches
// anything here, and tests hold it while they read the requests.
struct Polkit {
    std::mutex mutex;
    std::vector<Asked> asked;
    // An action with no entry is answered with no.
    std::map<std::string, bool> answers;  // action -> authorized
    bool silent = false;                  // never answers (a prompt nobody answers)
    // Holds one reference per message, released in TearDown.
    std::vector<sd_bus_message*> unanswered;
};

// Reads the request in the order of its signature, (sa{sv})sa{ss}us: the subject, the action, the
// details, the flags and the cancellation id. Each step runs only if the previous one succeeded,
// and a negative code is returned to sd-bus, which turns it into an error reply.
int onCheckAuthorization(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* polkit = static_cast<Polkit*>(userdata);
    Asked asked;
    const char* kind = nullptr;
    int rc = sd_bus_message_enter_container(m, 'r', "sa{sv}");
    if (rc >= 0) rc = sd_bus_message_read(m, "s", &kind);
    if (rc >= 0) rc = sd_bus_message_enter_container(m, 'a', "{sv}");
    // Entering returns 1 for each dictionary entry and 0 at the end of the array. The loop
    // therefore ends with rc at 0, which lets the later steps go on, while a negative code stops
    // them.
    while (rc >= 0 && (rc = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        const std::string k = key;
        if (k == "pid") {
            sd_bus_message_read(m, "v", "u", &asked.pid);
        } else if (k == "start-time") {
            sd_bus_message_read(m, "v", "t", &asked.startTime);
        } else if (k == "uid") {
            sd_bus_message_read(m, "v", "i", &asked.uid);
        } else {
            // An unknown value still has to be consumed, because a container cannot be exited
            // before it is read to its end.
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    // Leaves the dictionary first and the subject structure second.
    if (rc >= 0) rc = sd_bus_message_exit_container(m);
    if (rc >= 0) rc = sd_bus_message_exit_container(m);
    const char* action = nullptr;
    if (rc >= 0) rc = sd_bus_message_read(m, "s", &action);
    if (rc >= 0) rc = sd_bus_message_skip(m, "a{ss}");
    const char* cancellation = nullptr;
    if (rc >= 0) rc = sd_bus_message_read(m, "us", &asked.flags, &cancellation);
    if (rc < 0) return rc;
    // Both pointers refer to memory inside the message, so the strings are copied for use after
    // the handler returns.
    asked.kind = kind;
    asked.action = action;
    std::lock_guard lock(polkit->mutex);
    polkit->asked.push_back(asked);
    if (polkit->silent) {
        // The extra reference keeps the call alive past this handler. Returning 1 marks it as
        // handled without a reply, so the caller goes on waiting.
        polkit->unanswered.push_back(sd_bus_message_ref(m));
        return 1;
    }
    const bool yes = polkit->answers.count(asked.action) != 0 && polkit->answers[asked.action];
    // The reply holds the verdict, a false challenge flag and a details map of zero entries.
    return sd_bus_reply_method_return(m, "(bba{ss})", yes ? 1 : 0, 0, 0);
}

// The input signature must match the reads in onCheckAuthorization, and the output signature its
// reply.
const sd_bus_vtable kAuthority[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", onCheckAuthorization,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// A process to ask about, with a pidfd that pins it.
struct Child {
    Child() {
        // The child only sleeps until it is killed. It would leave through _exit, so it never runs
        // the test program's own cleanup.
        pid = ::fork();
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
        // The descriptor is shared with every PeerProcess made from it and closed with the last
        // one, so a peer can outlive the process it names.
        pidfd = std::shared_ptr<const int>(new int(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
                                           [](const int* fd) {
                                               ::close(*fd);
                                               delete fd;
                                           });
    }
    ~Child() { end(); }
    // May be called twice, as the destructor does after an explicit end. The check also keeps 0
    // and a failed fork's -1 away from kill, where they would address whole groups of processes.
    // Waiting reaps the child, so it does not linger as a zombie.
    void end() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = 0;
        }
    }
    PeerProcess peer(uid_t uid, gid_t gid = 4242) const { return PeerProcess{uid, gid, pid, pidfd}; }
    pid_t pid = 0;
    std::shared_ptr<const int> pidfd;
};

class Authorizer : public testing::PrivateBus {
protected:
    void startPolkit() {
        startService("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                     "org.freedesktop.PolicyKit1.Authority", kAuthority, &polkit_);
    }
    // The service is stopped before the kept messages are released, since its handler appends to
    // that list. The bus itself goes last.
    void TearDown() override {
        stopService();
        for (auto* m : polkit_.unanswered) sd_bus_message_unref(m);
        PrivateBus::TearDown();
    }
    std::unique_ptr<TunnelAuthorizer> authorizer(std::optional<gid_t> startGroup = std::nullopt) {
        AuthorizerOptions options;
        options.busAddress = address_;
        options.startGroup = startGroup;
        return makeSystemAuthorizer(options);
    }
    // Turns the callback into a return value. The promise stores the answer, so it does not matter
    // whether the callback runs inside authorize or later on another thread.
    static bool decide(TunnelAuthorizer& authorizer, PeerProcess peer, AuthorizedAction action) {
        std::promise<bool> answer;
        authorizer.authorize(std::move(peer), action, [&](bool allowed) { answer.set_value(allowed); });
        auto future = answer.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    }
    Polkit polkit_;
};

TEST_F(Authorizer, PolkitDecidesAboutTheAskingProcess) {
    startPolkit();
    polkit_.answers = {{kStartTunnelAction, true}, {kStopAnyTunnelAction, false}};
    Child child;
    auto subject = authorizer();
    EXPECT_TRUE(decide(*subject, child.peer(1000), AuthorizedAction::startTunnel));
    EXPECT_FALSE(decide(*subject, child.peer(1000), AuthorizedAction::stopAnyTunnel));
    std::lock_guard lock(polkit_.mutex);
    ASSERT_EQ(polkit_.asked.size(), 2u);
    const auto& asked = polkit_.asked[0];
    EXPECT_EQ(asked.kind, "unix-process");
    EXPECT_EQ(asked.pid, uint32_t(child.pid));
    EXPECT_EQ(asked.startTime, processStartTime(child.pid).value_or(0));
    // Without this, a failed lookup on both sides would compare 0 with 0 and pass.
    EXPECT_NE(asked.startTime, 0u);
    EXPECT_EQ(asked.uid, 1000);
    EXPECT_EQ(asked.action, kStartTunnelAction);
    EXPECT_EQ(asked.flags, 1u) << "a person may be asked for a password";
    EXPECT_EQ(polkit_.asked[1].action, kStopAnyTunnelAction);
}

TEST_F(Authorizer, RootIsNotAskedAGoneProcessIsRefused) {
    startPolkit();
    polkit_.answers = {{kStartTunnelAction, true}};
    Child child;
    auto subject = authorizer();
    // The stop action has no entry in the answers, so polkit would say no; the yes shows that root
    // was allowed without it.
    EXPECT_TRUE(decide(*subject, child.peer(0), AuthorizedAction::stopAnyTunnel));
    // Taken before the child ends, because end() resets the pid to 0.
    const auto peer = child.peer(1000);
    child.end();
    // Its pid may already belong to someone else: nothing about it is asked.
    EXPECT_FALSE(decide(*subject, peer, AuthorizedAction::startTunnel));
    // The test's own process is alive, so only the missing pidfd can explain the refusal.
    EXPECT_FALSE(decide(*subject, PeerProcess{1000, 1000, ::getpid(), nullptr}, AuthorizedAction::startTunnel))
        << "without a pidfd the process cannot be pinned";
    std::lock_guard lock(polkit_.mutex);
    EXPECT_TRUE(polkit_.asked.empty());
}

// Without polkit on the bus only the configured group may start, and nobody
// may stop another user's tunnel; with no group, nobody but root.
TEST_F(Authorizer, WithoutPolkitOnlyTheStartGroupMayStart) {
    Child child;
    struct Case {
        std::optional<gid_t> group;
        gid_t peerGroup;
        bool start;
    };
    // The cases are no group configured, a group equal to the peer's (4242), and one that differs
    // (4243 against 4242). Only the match may start.
    for (const Case c : {Case{std::nullopt, 4242, false}, Case{4242, 4242, true}, Case{4243, 4242, false}}) {
        auto subject = authorizer(c.group);
        EXPECT_EQ(decide(*subject, child.peer(1000, c.peerGroup), AuthorizedAction::startTunnel), c.start);
        EXPECT_FALSE(decide(*subject, child.peer(1000, c.peerGroup), AuthorizedAction::stopAnyTunnel));
    }
    // A polkit that is there but says no is not overruled by the group.
    startPolkit();
    // The answers are empty, so polkit refuses although the peer is in the start group.
    auto subject = authorizer(4242);
    EXPECT_FALSE(decide(*subject, child.peer(1000, 4242), AuthorizedAction::startTunnel));
}

// A prompt nobody answers does not hold the service up when it stops.
TEST_F(Authorizer, EndingWhileAPersonIsAskedAnswersNo) {
    startPolkit();
    polkit_.silent = true;
    Child child;
    auto subject = authorizer();
    std::promise<bool> answer;
    subject->authorize(child.peer(1000), AuthorizedAction::startTunnel, [&](bool allowed) { answer.set_value(allowed); });
    // Waits up to 500 times 10 ms, about 5 seconds, for the request to arrive, so that the
    // authorizer is destroyed with a question pending. The lock is dropped before each sleep
    // because the handler needs it to record the request.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(polkit_.mutex);
            if (!polkit_.asked.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    subject.reset();
    auto future = answer.get_future();
    // A wait of zero demands that the callback had already run when the destructor returned.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(future.get());
}

TEST(ProcessFacts, StartTimeAndGroupsOfARealProcess) {
    EXPECT_TRUE(processStartTime(::getpid()));
    EXPECT_FALSE(processStartTime(0));
    EXPECT_TRUE(processInGroup(::getpid(), ::getgid(), ::getgid()));
    gid_t groups[64];
    const int count = ::getgroups(64, groups);
    // Passing 65534 as the primary group leaves the supplementary list as the place to find each
    // group. If getgroups fails, the count is -1 and nothing is checked.
    for (int i = 0; i < count; ++i) EXPECT_TRUE(processInGroup(::getpid(), 65534, groups[i]));
    EXPECT_FALSE(processInGroup(::getpid(), ::getgid(), 65533));
}

}  // namespace
}  // namespace zavo::netext::system
