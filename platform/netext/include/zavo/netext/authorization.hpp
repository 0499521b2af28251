// Who may change the whole machine's network through the service.
//
// A tunnel's routes, policy rules and DNS apply to every user of the machine,
// so starting one is not a per-user matter: the service asks an authorizer
// about the process that asks (not just its uid), and the authorizer may take
// as long as a person needs to type a password.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace zavo::netext {

enum class AuthorizedAction {
    startTunnel,    // start a tunnel of one's own
    stopAnyTunnel,  // stop whichever tunnel runs, whoever started it
};

// The asking process as the kernel named it when it connected. The pidfd
// pins that process: a pid reused by another one cannot be passed off as it.
struct PeerProcess {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    // Shared so the request can outlive the connection; -1 when there is none.
    std::shared_ptr<const int> pidfd;

    int pidfdValue() const { return pidfd ? *pidfd : -1; }
    // Takes a duplicate of `descriptor` (which stays the caller's).
    static std::shared_ptr<const int> duplicate(int descriptor);
};

class TunnelAuthorizer {
public:
    using Done = std::function<void(bool allowed)>;
    virtual ~TunnelAuthorizer() = default;
    // Calls `done` exactly once, on any thread. Never blocks the caller.
    virtual void authorize(PeerProcess peer, AuthorizedAction action, Done done) = 0;
};

}  // namespace zavo::netext
