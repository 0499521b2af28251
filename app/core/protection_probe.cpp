/*
 * Collects one protection snapshot: the service's diagnosis, the system's network and resolver
 * state, and route explanations for two probe names. gather starts two waits, one for the
 * diagnosis and one for tunnel statistics, and each raises a flag in a shared Pending. The wait
 * that ends second starts readSystem, which does the slow system reads on a worker thread. The
 * worker then posts back to the executor, where the connection state is read, the probes are
 * explained and the caller gets the result.
 */
#include "zavo/app/protection_probe.hpp"

#include <netdb.h>
#include <sys/socket.h>

namespace zavo::app {

struct ProtectionProbe::Pending {
    Options options;
    std::function<void(Result)> done;
    Result result;
    // Set by the diagnosis answer or its timeout, whichever comes first; the later one sees the
    // flag and does nothing.
    bool diagnosed = false;
    // Set when statistics have arrived or their deadline has passed, and at once when there is no
    // connected tunnel.
    bool waited = false;
    bool resolveCanary = false;
    std::unique_ptr<MainExecutor::Timer> diagnosisTimer;
    std::unique_ptr<MainExecutor::Timer> statisticsTimer;
    std::shared_ptr<std::function<void()>> statisticsAsk;  // held here, not by itself
};

namespace {

double secondsSince1970(TimePoint time) { return std::chrono::duration<double>(time.time_since_epoch()).count(); }

// Blocks until the system resolver answers, so it belongs on the worker. A failed lookup keeps
// asked set, fills error and leaves addresses empty.
CanaryLookup lookUp(std::string_view name) {
    CanaryLookup lookup;
    lookup.asked = true;
    lookup.name = std::string(name);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // getaddrinfo needs a terminated C string, which a string_view does not promise.
    const std::string host(name);
    if (const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); error != 0) {
        lookup.error = ::gai_strerror(error);
        return lookup;
    }
    for (auto* entry = list; entry; entry = entry->ai_next) {
        char text[NI_MAXHOST] = {};
        // NI_NUMERICHOST gives the address as text without a reverse lookup. An address already in
        // the list is not added twice.
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
            std::find(lookup.addresses.begin(), lookup.addresses.end(), text) == lookup.addresses.end()) {
            lookup.addresses.emplace_back(text);
        }
    }
    ::freeaddrinfo(list);
    return lookup;
}

}  // namespace

// Reads snapshot.state, so the state must be filled in first. The pairs hold pointers, so the
// writes reach the snapshot itself.
void explainProbes(ProtectionSnapshot& snapshot, const std::optional<std::filesystem::path>& catalogFolder) {
    for (auto [probe, name] : {std::pair{&snapshot.foreignProbe, kForeignProbeName},
                               std::pair{&snapshot.russianProbe, kRussianProbeName}}) {
        probe->name = std::string(name);
        // Caught per probe, so a failure on the first name still lets the second be explained.
        try {
            probe->explanation = explainRoute(snapshot.state, probe->name, std::nullopt, catalogFolder);
        } catch (const std::exception& error) {
            probe->error = error.what();
        }
    }
}

ProtectionProbe::ProtectionProbe(VPNManager& manager, MainExecutor& executor) : manager_(manager), executor_(executor) {}

ProtectionProbe::~ProtectionProbe() {
    *alive_ = false;
    // The worker reaches executor_ through this, and destroying a joinable std::thread ends the
    // process. A lookup still running holds the destructor up until it returns.
    if (worker_.joinable()) worker_.join();
}

// One gathering runs at a time: a call made during another returns at once, and its done is not
// called.
void ProtectionProbe::gather(Options options, std::function<void(Result)> done) {
    if (gathering_) return;
    gathering_ = true;
    auto pending = std::make_shared<Pending>();
    pending->options = std::move(options);
    pending->done = std::move(done);
    const auto status = manager_.status();
    // A tunnel that is reasserting counts as connected, so its statistics are asked for as well.
    const bool connected = status == netext::VPNStatus::connected || status == netext::VPNStatus::reasserting;
    const auto& routing = manager_.routing();
    // The canary name is looked up only when a connected tunnel has routing settings that split
    // traffic; in full mode the lookup is skipped.
    pending->resolveCanary = connected && routing && routing->mode != RoutingMode::full;

    std::weak_ptr<bool> alive = alive_;
    // Called after each wait ends. The first call finds one flag still false and returns; the
    // second finds both true, drops the timers and goes on, so readSystem starts once per
    // gathering.
    auto proceed = [this, alive, pending] {
        if (alive.expired() || !pending->diagnosed || !pending->waited) return;
        pending->diagnosisTimer.reset();
        pending->statisticsTimer.reset();
        readSystem(pending);
    };
    manager_.control().diagnose([alive, pending, proceed](std::variant<netext::control::Diagnosis, netext::PlatformError> answer) {
        if (alive.expired() || pending->diagnosed) return;
        pending->diagnosed = true;
        if (auto* diagnosis = std::get_if<netext::control::Diagnosis>(&answer))
            pending->result.snapshot.diagnosis = std::move(*diagnosis);
        else
            // The service's own error texts are English; the user reads ours.
            pending->result.snapshot.diagnosisError = "служба VPN не отвечает";
        proceed();
    });
    pending->diagnosisTimer = executor_.schedule(diagnosisTimeout, [pending, proceed] {
        if (pending->diagnosed) return;
        pending->diagnosed = true;
        pending->result.snapshot.diagnosisError = "служба VPN не отвечает";
        proceed();
    });
    if (connected) {
        // A fresh answer: the handshake's age is what the check is about.
        // A tunnel that has just come up may answer without statistics at
        // first, so it is asked again until it tells or the wait is over.
        const auto deadline = executor_.now() + statisticsWait;
        // The function holds pending and pending holds the function, so statisticsAsk has to be
        // reset on the way out to break the cycle. Its reference to itself is weak for the same
        // reason.
        auto ask = std::make_shared<std::function<void()>>();
        *ask = [this, alive, pending, proceed, deadline, weakAsk = std::weak_ptr<std::function<void()>>(ask)] {
            if (alive.expired()) return pending->statisticsAsk.reset();
            if (manager_.statistics() || executor_.now() >= deadline) {
                pending->statisticsAsk.reset();
                pending->waited = true;
                proceed();
                return;
            }
            manager_.pollStatistics();
            auto again = weakAsk.lock();
            if (!again) return;
            pending->statisticsTimer = executor_.schedule(statisticsRetry, [again] { (*again)(); });
        };
        pending->statisticsAsk = ask;
        manager_.pollStatistics();
        // The first check comes one statisticsRetry after the first poll, which gives that poll
        // time to be answered.
        pending->statisticsTimer = executor_.schedule(statisticsRetry, [ask] { (*ask)(); });
    } else {
        pending->waited = true;
        proceed();
    }
}

void ProtectionProbe::readSystem(std::shared_ptr<Pending> pending) {
    // Assigning to a std::thread that is still joinable ends the process, so the previous worker
    // is joined first.
    if (worker_.joinable()) worker_.join();
    std::weak_ptr<bool> alive = alive_;
    worker_ = std::thread([this, alive, pending] {
        auto& snapshot = pending->result.snapshot;
        snapshot.network = readKernelNetwork();
        snapshot.resolver = readResolverState();
        if (pending->resolveCanary) snapshot.canary = lookUp(canaryName());
        if (pending->options.readJournal) pending->result.journal = readServiceJournal();
        if (alive.expired()) return;
        executor_.post([this, alive, pending] {
            if (alive.expired()) return;
            auto& gathered = pending->result.snapshot;
            // manager_ is read here on the executor, not on the worker, and after the slow reads,
            // so the state is as recent as the rest of the snapshot.
            gathered.state = MacConnectionState::of(manager_);
            gathered.now = secondsSince1970(executor_.now());
            explainProbes(gathered, pending->options.catalogFolder);
            // Cleared before done runs, so the callback may start the next gathering itself.
            gathering_ = false;
            auto done = std::move(pending->done);
            done(std::move(pending->result));
        });
    });
}

}  // namespace zavo::app
