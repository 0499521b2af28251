/*
 * Decides whether the process behind a request may start or stop a tunnel, and reports the answer
 * through a callback. A request from uid 0 is answered at once; others are queued on a pool, where
 * the peer is pinned by pidfd and start time before polkit is asked over D-Bus. Only when polkit
 * cannot be reached can group membership, read from /proc, decide instead, and then only for
 * starting a tunnel. The pool's jobs share one stop flag, which the destructor sets before it
 * joins them.
 */
#include "zavo/netext/system/authorizer.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace zavo::netext::system {

namespace {

constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthority = "org.freedesktop.PolicyKit1.Authority";
constexpr uint32_t kAllowUserInteraction = 1;

// The process behind the pidfd still runs (and so still owns its pid). A
// pidfd polls readable once its process has exited; unlike signal 0 this needs
// no permission over the process (the service has no CAP_KILL).
bool alive(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    // poll skips a negative descriptor and returns 0, which would read as still running, so the
    // sign is tested first.
    return pidfd >= 0 && ::poll(&entry, 1, 0) == 0;
}

// noPolkit is kept apart from refused because it alone lets decide() go on to the group check.
enum class Verdict : uint8_t { allowed, refused, noPolkit };

// Lives on askPolkit's stack and is filled in by onReply. The verdict starts as refused, so a
// reply that cannot be parsed grants nothing.
struct Call {
    std::atomic<bool>* stopping;
    std::chrono::milliseconds timeout;
    bool done = false;
    Verdict verdict = Verdict::refused;
};

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* call = static_cast<Call*>(userdata);
    call->done = true;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        // Only these two names mean that nobody provides the polkit service. Any other error,
        // including the one sd-bus delivers when the call times out, counts as a refusal and never
        // opens the group fallback.
        const bool absent = error != nullptr && error->name != nullptr &&
                            (std::strcmp(error->name, SD_BUS_ERROR_SERVICE_UNKNOWN) == 0 ||
                             std::strcmp(error->name, SD_BUS_ERROR_NAME_HAS_NO_OWNER) == 0);
        call->verdict = absent ? Verdict::noPolkit : Verdict::refused;
        return 0;
    }
    int authorized = 0;
    int challenge = 0;
    if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") > 0 &&
        sd_bus_message_read(reply, "bb", &authorized, &challenge) >= 0) {
        call->verdict = authorized != 0 ? Verdict::allowed : Verdict::refused;
    }
    return 0;
}

// Asks polkit about the process; waits for the answer while watching
// `stopping`.
Verdict askPolkit(const std::string& busAddress, const PeerProcess& peer, uint64_t startTime, const char* action,
                  std::atomic<bool>& stopping, std::chrono::milliseconds timeout) {
    sd_bus* bus = nullptr;
    int rc = 0;
    if (busAddress.empty()) {
        rc = sd_bus_open_system(&bus);
    } else {
        rc = sd_bus_new(&bus);
        if (rc >= 0) rc = sd_bus_set_address(bus, busAddress.c_str());
        // Makes the connection say hello to the bus daemon, as a message bus requires; it must be
        // set before the start.
        if (rc >= 0) rc = sd_bus_set_bus_client(bus, 1);
        if (rc >= 0) rc = sd_bus_start(bus);
    }
    if (rc < 0) {
        sd_bus_unref(bus);
        return Verdict::noPolkit;  // no system bus: no polkit either
    }
    sd_bus_message* message = nullptr;
    rc = sd_bus_message_new_method_call(bus, &message, kPolkit, kAuthorityPath, kAuthority, "CheckAuthorization");
    if (rc >= 0) rc = sd_bus_message_open_container(message, 'r', "sa{sv}");
    if (rc >= 0) rc = sd_bus_message_append(message, "s", "unix-process");
    if (rc >= 0) {
        // The 3 counts the dictionary entries that follow. The arguments are variadic, so each
        // must have exactly the width its type letter names, hence the casts.
        rc = sd_bus_message_append(message, "a{sv}", 3, "pid", "u", static_cast<uint32_t>(peer.pid), "start-time", "t",
                                   startTime, "uid", "i", static_cast<int32_t>(peer.uid));
    }
    if (rc >= 0) rc = sd_bus_message_close_container(message);
    if (rc >= 0) rc = sd_bus_message_append(message, "s", action);
    if (rc >= 0) rc = sd_bus_message_append(message, "a{ss}", 0);
    if (rc >= 0) rc = sd_bus_message_append(message, "us", kAllowUserInteraction, "");
    Call call{&stopping, timeout};
    if (rc >= 0) {
        // sd-bus takes microseconds: the default two minutes become 120000000.
        rc = sd_bus_call_async(bus, nullptr, message, onReply, &call,
                               static_cast<uint64_t>(std::chrono::microseconds(timeout).count()));
    }
    sd_bus_message_unref(message);
    // A positive result from sd_bus_process means there may be more to handle, so it runs again at
    // once; on 0 the wait lasts at most 100 ms, which bounds how long a set stop flag goes
    // unnoticed here.
    while (rc >= 0 && !call.done && !stopping.load()) {
        rc = sd_bus_process(bus, nullptr);
        if (rc == 0) rc = sd_bus_wait(bus, 100 * 1000);
    }
    // The pending callback holds a pointer to the local call, so the connection must be closed
    // before this function returns.
    sd_bus_flush_close_unref(bus);
    return call.done ? call.verdict : Verdict::refused;
}

class SystemAuthorizer final : public TunnelAuthorizer {
public:
    explicit SystemAuthorizer(AuthorizerOptions options) : options_(std::move(options)), pool_(2) {}

    ~SystemAuthorizer() override {
        // Set before the join: running checks then leave their wait loop, and queued ones call
        // done with false without asking. Every callback must therefore stay usable until the
        // destructor returns.
        stopping_ = true;
        pool_.join();
    }

    // For uid 0 the callback runs on the caller's thread before this returns; otherwise it runs on
    // a pool thread. With two threads, a third check waits in the queue.
    void authorize(PeerProcess peer, AuthorizedAction action, Done done) override {
        if (peer.uid == 0) {
            done(true);
            return;
        }
        asio::post(pool_, [this, peer = std::move(peer), action, done = std::move(done)] {
            done(!stopping_ && decide(peer, action));
        });
    }

private:
    bool decide(const PeerProcess& peer, AuthorizedAction action) {
        const int pidfd = peer.pidfdValue();
        if (!alive(pidfd)) return false;
        const auto startTime = processStartTime(peer.pid);
        // Read while the pidfd still pinned the pid: the time is of our peer.
        if (!startTime || !alive(pidfd)) return false;
        const char* id = action == AuthorizedAction::startTunnel ? kStartTunnelAction : kStopAnyTunnelAction;
        switch (askPolkit(options_.busAddress, peer, *startTime, id, stopping_, options_.answerTimeout)) {
        case Verdict::allowed: return true;
        case Verdict::refused: return false;
        case Verdict::noPolkit: break;
        }
        if (action != AuthorizedAction::startTunnel || !options_.startGroup) return false;
        // The groups are looked up by pid, so the pidfd is checked again afterwards: had the
        // process exited meanwhile, they could belong to another one.
        return processInGroup(peer.pid, peer.gid, *options_.startGroup) && alive(pidfd);
    }

    AuthorizerOptions options_;
    std::atomic<bool> stopping_{false};
    asio::thread_pool pool_;
};

}  // namespace

std::optional<uint64_t> processStartTime(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text)) return std::nullopt;
    // The command name may hold spaces and parentheses: count from the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "42 (a) b) S 1 ..." this leaves " S 1 ...", so the loop's first read gives S as field 3
    // and its twentieth leaves field 22 in the string.
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field)) return std::nullopt;
    }
    try {
        std::size_t used = 0;
        const auto value = std::stoull(field, &used);
        // stoull stops at the first character that is not a digit: "12x" gives 12 with used at 2
        // of 3, and is rejected.
        if (used != field.size()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        // Reached when the field has no number at all or one too large for the type.
        return std::nullopt;
    }
}

bool processInGroup(pid_t pid, gid_t primary, gid_t gid) {
    if (primary == gid) return true;
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("Groups:", 0) != 0) continue;
        // Skips the 7 characters of "Groups:". With "Groups: 4 27 100" and gid 27, the second
        // number matches.
        std::istringstream groups(line.substr(7));
        unsigned long value = 0;
        while (groups >> value) {
            if (value == gid) return true;
        }
        return false;
    }
    // An unreadable status file, such as that of a process already gone, counts as not being a
    // member.
    return false;
}

std::unique_ptr<TunnelAuthorizer> makeSystemAuthorizer(AuthorizerOptions options) {
    return std::make_unique<SystemAuthorizer>(std::move(options));
}

}  // namespace zavo::netext::system
