/*
 * Tests SystemdBackend without systemd by feeding it a scripted bus. Most cases call activate
 * directly with short timings and compare its outcome as text, along with how often the unit was
 * started and approval requested. One test goes through submit instead, with a post function that
 * only stores callbacks, to show that they run where the caller chooses.
 */
#include "zavo/sysext/systemd_backend.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zavo::sysext {
namespace {

namespace code = SystemExtensionErrorCode;
using Unit = ServiceManagerBus::UnitState;
using BusError = ServiceManagerBus::BusError;

// systemd as a script of answers.
class FakeBus : public ServiceManagerBus {
public:
    // Answers are used up in order, but the last one stays and repeats. At least one must be set
    // before unitState is called, since front() on an empty deque is undefined.
    std::deque<std::variant<UnitState, BusError>> states;
    std::optional<BusError> startError;
    std::chrono::milliseconds startDelay{0};
    int starts = 0;
    std::variant<UnitState, BusError> unitState(const std::string& unit) override {
        EXPECT_EQ(unit, "zavo-packet-tunnel.service");
        auto next = states.front();
        if (states.size() > 1) states.pop_front();
        return next;
    }
    std::optional<BusError> startUnit(const std::string&) override {
        // Runs on the thread activate creates for the start. The tests read the counter after
        // activate has returned, and by then start.get() has joined the two.
        ++starts;
        std::this_thread::sleep_for(startDelay);
        return startError;
    }
};

// The waits are cut to milliseconds so that timeouts finish quickly. The bus factory can return
// null because callers of this helper pass their own bus to activate.
SystemdBackend backend() {
    SystemdBackend::Options options;
    options.approvalDelay = std::chrono::milliseconds(50);
    options.startWait = std::chrono::milliseconds(300);
    options.pollInterval = std::chrono::milliseconds(5);
    return SystemdBackend([](std::function<void()> f) { f(); }, [] { return nullptr; }, options);
}

// Flattens either alternative into one string, so a mismatch prints readably; a missing unit gives
// "OSSystemExtensionErrorDomain 4".
std::string describe(const SystemdBackend::Outcome& outcome) {
    if (auto* result = std::get_if<ActivationResult>(&outcome))
        return *result == ActivationResult::completed ? "completed" : "reboot";
    const auto& failure = std::get<ActivationFailure>(outcome);
    return failure.domain + " " + std::to_string(failure.code);
}

TEST(SystemdBackend, UnitStatesMapToResults) {
    const std::string sys(systemExtensionErrorDomain);
    // The first state answers the check before the start, and later ones answer the polling loop.
    // In "stopped then started", "inactive" leads to a start, "activating" to one 5 ms sleep and
    // "active" to completion. In "never becomes active" the single state repeats until the 300 ms
    // run out.
    struct Case {
        const char* name;
        std::vector<std::variant<Unit, BusError>> states;
        std::optional<BusError> startError;
        std::string expected;
        // How many startUnit calls are expected; 0 means the first read already settled the
        // outcome.
        int starts;
    } cases[] = {
        {"running", {Unit{"loaded", "active", false}}, {}, "completed", 0},
        {"stopped then started", {Unit{"loaded", "inactive"}, Unit{"loaded", "activating"}, Unit{"loaded", "active"}},
         {}, "completed", 1},
        {"start fails", {Unit{"loaded", "inactive"}, Unit{"loaded", "failed"}}, {}, sys + " 1", 1},
        {"never becomes active", {Unit{"loaded", "inactive"}}, {}, sys + " 1", 1},
        {"unit missing", {Unit{"not-found", "inactive"}}, {}, sys + " 4", 0},
        {"unit masked", {Unit{"masked", "inactive"}}, {}, sys + " 10", 0},
        {"unit changed on disk", {Unit{"loaded", "active", true}}, {}, "reboot", 0},
        {"polkit refuses", {Unit{"loaded", "inactive"}}, BusError{"org.freedesktop.DBus.Error.AccessDenied", ""},
         sys + " 13", 1},
        {"prompt dismissed", {Unit{"loaded", "inactive"}}, BusError{"org.freedesktop.PolicyKit1.Error.Cancelled", ""},
         sys + " 13", 1},
        {"no such unit on start", {Unit{"loaded", "inactive"}}, BusError{"org.freedesktop.systemd1.NoSuchUnit", ""},
         sys + " 4", 1},
        {"bus error while reading", {BusError{"org.freedesktop.DBus.Error.ServiceUnknown", "no systemd"}}, {},
         "org.freedesktop.DBus.Error.ServiceUnknown 1", 0},
    };
    for (const auto& c : cases) {
        FakeBus bus;
        bus.states.assign(c.states.begin(), c.states.end());
        bus.startError = c.startError;
        int approvals = 0;
        EXPECT_EQ(describe(backend().activate(bus, [&] { ++approvals; })), c.expected) << c.name;
        EXPECT_EQ(bus.starts, c.starts) << c.name;
        // The fake start returns without delay, normally well inside the 50 ms approvalDelay, so
        // no approval is due.
        EXPECT_EQ(approvals, 0) << c.name;
    }
}

TEST(SystemdBackend, SlowStartMeansThePromptIsShowing) {
    FakeBus bus;
    bus.states = {Unit{"loaded", "inactive"}, Unit{"loaded", "active"}};
    // 200 ms exceeds the 50 ms approvalDelay, so approval fires once while the start is pending,
    // and the start then still succeeds.
    bus.startDelay = std::chrono::milliseconds(200);
    int approvals = 0;
    EXPECT_EQ(describe(backend().activate(bus, [&] { ++approvals; })), "completed");
    EXPECT_EQ(approvals, 1);
}

TEST(SystemdBackend, RequestCallbacksGoThroughPost) {
    auto bus = std::make_shared<FakeBus>();
    bus->states = {Unit{"loaded", "active"}};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::function<void()>> posted;
    SystemdBackend b(
        [&](std::function<void()> f) {
            // post is called from the worker thread, so the list needs the lock and the waiting
            // test a notification.
            std::lock_guard g(lock);
            posted.push_back(std::move(f));
            changed.notify_all();
        },
        [bus]() -> std::unique_ptr<ServiceManagerBus> {
            // submit owns and destroys the bus it is given, so the factory hands out a fresh one
            // filled from the shared script.
            auto copy = std::make_unique<FakeBus>();
            copy->states = bus->states;
            return copy;
        },
        {});
    auto request = std::make_shared<ActivationRequest>();
    std::optional<ActivationResult> result;
    request->didFinish = [&](ActivationResult r) { result = r; };
    b.submit(request);
    std::unique_lock l(lock);
    changed.wait_for(l, std::chrono::seconds(5), [&] { return !posted.empty(); });
    // One entry is expected: the unit is already active, so no approval notice is posted, only the
    // outcome.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_FALSE(result);  // nothing ran on the worker
    // Only now does didFinish run, on the test's thread. The lock is still held, which works
    // because this callback does not post again.
    posted[0]();
    EXPECT_EQ(result, ActivationResult::completed);
}

TEST(SystemdBackend, NoBusIsAnotherDomain) {
    EXPECT_EQ(SystemdBackend::mapError({"", ""}).domain, "org.freedesktop.DBus.Error");
}

}  // namespace
}  // namespace zavo::sysext
