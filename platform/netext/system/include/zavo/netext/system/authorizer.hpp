// The service's authorizer on a Linux desktop: polkit decides, over the
// system bus, about the asking process (pid, start time and uid, so a reused
// pid is not mistaken for it). The package's policy lets an active local
// session start a tunnel without a prompt and asks for an administrator's
// password otherwise; stopping another user's tunnel always asks.
//
// Root is allowed without asking. Where polkit does not run at all, only
// members of `startGroup` (when one is set) may start a tunnel, and nobody
// but root may stop another user's: never more than polkit would allow.
//
// Threads: checks run on a small pool of the authorizer's own, each waiting
// for polkit's answer (which may wait for a person) while watching for the
// authorizer's end, so destroying it never waits for a prompt.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "zavo/netext/authorization.hpp"

namespace zavo::netext::system {

inline constexpr const char* kStartTunnelAction = "com.zavovpn.ZavoMac.start-tunnel";
inline constexpr const char* kStopAnyTunnelAction = "com.zavovpn.ZavoMac.stop-any-tunnel";

struct AuthorizerOptions {
    std::string busAddress;           // empty: the system bus
    std::optional<gid_t> startGroup;  // used only where polkit does not run
    std::chrono::milliseconds answerTimeout = std::chrono::minutes(2);
};

std::unique_ptr<TunnelAuthorizer> makeSystemAuthorizer(AuthorizerOptions options = {});

// The start time of `pid` (field 22 of /proc/<pid>/stat), as polkit names a
// process; nothing when it cannot be read.
std::optional<uint64_t> processStartTime(pid_t pid);
// Whether the process is in group `gid` (primary or supplementary).
bool processInGroup(pid_t pid, gid_t primary, gid_t gid);

}  // namespace zavo::netext::system
