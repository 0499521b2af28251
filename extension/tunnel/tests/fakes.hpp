// Test doubles for the routing adapter: a serial queue run by hand with a
// manual clock, a recording routing core, a recording provider host.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zavo/path/fake_path_monitor.hpp"
#include "zavo/tunnel/native_routing_adapter.hpp"
#include "zavo/tunnel/routing_core.hpp"
#include "zavo/tunnel/serial_queue.hpp"

namespace zavo::testing {

// Nothing runs by itself: posted work waits in ready and delayed work in timers until the test
// calls drain or advance, and then runs on the calling thread. The clock moves only inside
// advance, so a test decides exactly what has happened at each moment and needs no locks.
class ManualQueue final : public SerialQueue {
public:
    // Shared by the timers list and the caller of postAfter. Cancelling only sets a flag; the
    // entry stays in the list, and advance and pendingTimers pass over it.
    struct Timer final : WorkItem {
        void cancel() override { cancelled = true; }
        Clock::time_point due;
        std::function<void()> work;
        bool cancelled = false;
        bool fired = false;
    };

    void post(std::function<void()> work) override {
        if (!stopped) ready.push_back(std::move(work));
    }
    // The delay counts from the manual clock. After shutdown the caller still gets an item it can
    // cancel, but the item is not listed, so it never fires.
    std::shared_ptr<WorkItem> postAfter(Clock::duration delay, std::function<void()> work) override {
        auto timer = std::make_shared<Timer>();
        timer->due = clock + delay;
        timer->work = std::move(work);
        if (!stopped) timers.push_back(timer);
        return timer;
    }
    Clock::time_point now() const override { return clock; }
    void shutdown() override {
        stopped = true;
        ready.clear();
        timers.clear();
    }

    // Runs queued work until none is left (work may queue more).
    void drain() {
        // Each item is moved out and popped before it is called, so the work may post more or even
        // shut the queue down, which clears ready, without destroying the function that is
        // running.
        while (!ready.empty()) {
            auto work = std::move(ready.front());
            ready.pop_front();
            work();
        }
    }
    // Moves the clock, firing due timers in order, draining in between.
    void advance(Clock::duration by) {
        const auto target = clock + by;
        // Work already queued runs at the old time first, so timers it sets count from there and
        // can still fall due within this advance.
        drain();
        // The whole list is searched again after each firing, because the work may add or cancel
        // timers. With the clock at 0, advance(10s) and a timer at 3s that posts another 4s later,
        // both fire, at 3s and at 7s. The strict comparison of due times keeps posting order for
        // equal ones.
        for (;;) {
            std::shared_ptr<Timer> next;
            for (auto& t : timers)
                if (!t->cancelled && !t->fired && t->due <= target && (!next || t->due < next->due)) next = t;
            if (!next) break;
            // Set before the work runs, so now() and new delays inside it start from the due time
            // and not from the target.
            clock = next->due;
            next->fired = true;
            next->work();
            drain();
        }
        clock = target;
        drain();
    }
    // A queue for one adapter over this one: after its shutdown nothing
    // that adapter posted runs, while other views go on.
    std::shared_ptr<SerialQueue> view();

    std::size_t pendingTimers() const {
        return static_cast<std::size_t>(
            std::count_if(timers.begin(), timers.end(), [](auto& t) { return !t->cancelled && !t->fired; }));
    }

    Clock::time_point clock{};
    std::deque<std::function<void()>> ready;
    std::vector<std::shared_ptr<Timer>> timers;
    bool stopped = false;
};

// Keeps a plain reference, so the ManualQueue must outlive its views and whatever still uses them.
class ManualQueueView final : public SerialQueue {
public:
    explicit ManualQueueView(ManualQueue& queue) : queue_(queue) {}
    void post(std::function<void()> work) override {
        // The closure shares the flag instead of pointing at the view, so it can outlive the view.
        // The flag is read when the work runs, not when it is posted, which is how a shutdown
        // reaches work already queued.
        queue_.post([alive = alive_, work = std::move(work)] {
            if (*alive) work();
        });
    }
    std::shared_ptr<WorkItem> postAfter(Clock::duration delay, std::function<void()> work) override {
        return queue_.postAfter(delay, [alive = alive_, work = std::move(work)] {
            if (*alive) work();
        });
    }
    Clock::time_point now() const override { return queue_.now(); }
    // Only the flag changes. Timers posted through this view stay in the shared queue and still
    // count as pending there until they fire or are cancelled.
    void shutdown() override { *alive_ = false; }

private:
    ManualQueue& queue_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Defined here because it needs the complete ManualQueueView; inline because a header may be
// included by several sources.
inline std::shared_ptr<SerialQueue> ManualQueue::view() { return std::make_shared<ManualQueueView>(*this); }

// Calls are kept as text in one list, so tests can compare their order across methods. Reading
// stats is not recorded and therefore never disturbs such a comparison.
class FakeCore final : public RoutingCore {
public:
    void setPhysicalInterface(int index) override {
        physicalIndex = index;
        calls.push_back("setPhysicalInterface(" + std::to_string(index) + ")");
    }
    int start(int descriptor, const std::string& device, const std::string& addresses, const std::string& tunnelDNS,
              const std::string& directDNS, const std::string& policy) override {
        calls.push_back("start");
        lastStart = {descriptor, device, addresses, tunnelDNS, directDNS, policy};
        if (startResult == 0) running = true;
        return startResult;
    }
    void stop() override {
        calls.push_back("stop");
        running = false;
    }
    int rebind(const std::string& directDNS, int ipv6, const std::string& endpoint) override {
        calls.push_back("rebind(" + directDNS + "," + std::to_string(ipv6) + ")");
        lastRebindEndpoint = endpoint;
        return rebindResult;
    }
    void suspendNetwork() override { calls.push_back("suspend"); }
    std::array<int64_t, 8> stats() override { return statValues; }
    std::optional<std::string> error() override {
        calls.push_back("error");
        return errorText;
    }

    struct Start {
        int descriptor = -1;
        std::string device, addresses, tunnelDNS, directDNS, policy;
    };
    std::vector<std::string> calls;
    std::optional<Start> lastStart;
    std::string lastRebindEndpoint;
    int startResult = 0;
    int rebindResult = 0;
    bool running = false;
    int physicalIndex = 0;
    std::array<int64_t, 8> statValues{0, 0, 0, 0, 0, 0, 0, 1};
    std::optional<std::string> errorText;
    // Matches the whole text: a call recorded with arguments must be given with them, as in
    // setPhysicalInterface(3).
    int count(const std::string& call) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
};

class FakeHost final : public RoutingAdapterHost {
public:
    void applyNetworkSettings(netext::TunnelNetworkSettings settings, SettingsCompletion completion) override {
        applied.push_back(std::move(settings));
        pending.push_back(std::move(completion));
        // The completion then runs inside this call, before it returns. With autoComplete off it
        // waits in pending until the test answers through completeSettings, oldest first.
        if (autoComplete) completeSettings(std::nullopt);
    }
    void setReasserting(bool value) override {
        reasserting = value;
        reassertingHistory.push_back(value);
    }
    void completeSettings(std::optional<netext::PlatformError> error) {
        if (pending.empty()) return;
        auto completion = std::move(pending.front());
        // Removed before the call, since the completion may apply settings again and so change
        // pending. With nothing pending the method does nothing.
        pending.erase(pending.begin());
        completion(std::move(error));
    }

    bool autoComplete = true;
    bool reasserting = false;
    std::vector<bool> reassertingHistory;
    std::vector<netext::TunnelNetworkSettings> applied;
    std::vector<SettingsCompletion> pending;
};

// A path over these interfaces, preferred first; each is used (carries the
// default route of a family) unless made with `available`.
inline path::Path pathWith(std::vector<path::PathInterface> interfaces, bool ipv6 = false) {
    path::Path p;
    p.status = interfaces.empty() ? path::PathStatus::unsatisfied : path::PathStatus::satisfied;
    p.availableInterfaces = std::move(interfaces);
    p.supportsIPv6 = ipv6;
    return p;
}

// The default names and indexes of these four makers match the index table of the adapter fixture.
inline path::PathInterface wifi(std::string name = "wl0", uint32_t index = 3) {
    return {std::move(name), index, path::InterfaceKind::wifi, false, true};
}
inline path::PathInterface ethernet(std::string name = "en0", uint32_t index = 4) {
    return {std::move(name), index, path::InterfaceKind::wiredEthernet, false, true};
}
inline path::PathInterface cellular(std::string name = "ww0", uint32_t index = 5) {
    return {std::move(name), index, path::InterfaceKind::cellular, false, true};
}
inline path::PathInterface other(std::string name = "usb0", uint32_t index = 6) {
    return {std::move(name), index, path::InterfaceKind::other, false, true};
}

// Up with a default route, but another link's is the one the system takes.
inline path::PathInterface available(path::PathInterface interface) {
    interface.used = false;
    return interface;
}

// Interface indexes by name for the adapter (names the test made up).
inline std::function<uint32_t(const std::string&)> indexTable(std::map<std::string, uint32_t> table) {
    return [table = std::move(table)](const std::string& name) -> uint32_t {
        const auto it = table.find(name);
        return it == table.end() ? 0 : it->second;
    };
}

}  // namespace zavo::testing
