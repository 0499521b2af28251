// The service process: command line, start-up order and main loop of
// zavo-packet-tunnel. The program's main() only chooses which tunnel
// providers this build registers and hands over to runService.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zavo/netext/tunnel_provider.hpp"

namespace zavo::service {

struct ServiceOptions {
    std::filesystem::path runtimeDirectory = "/run/zavo";   // sockets
    std::filesystem::path stateDirectory = "/var/lib/zavo";  // configurations, applied-settings record
    // Where polkit does not run: members of this group may start tunnels.
    std::optional<gid_t> startGroup;
    // The bus logind announces sleep on; empty: the system bus (labs: a
    // private one, --sleep-bus ADDRESS).
    std::string sleepBusAddress;
    // Only undo what the record in the state directory names, and exit (for
    // the package's removal while the service is not running).
    bool undoOnly = false;
};

// Parses "--runtime-dir DIR", "--state-dir DIR", "--start-group GROUP" and
// "--sleep-bus ADDRESS"
// (also "--x=VALUE"; a group by name or number), and "--undo". The
// directories must be absolute. Nothing, with `error` set, on anything else.
std::optional<ServiceOptions> parseServiceOptions(const std::vector<std::string>& arguments, std::string& error);

// Runs until SIGTERM or SIGINT, then stops the running tunnel and returns the
// process's exit status. In order:
//   1. undo network settings a crashed predecessor left applied;
//   2. load the tunnel configurations;
//   3. serve the control socket <runtime-dir>/netext.sock;
//   4. (the profile vault's listener, see service.cpp)
//   5. run the main loop.
int runService(const ServiceOptions& options, netext::ProviderRegistry providers);

// --undo: what a stopped (or killed) service left applied is undone; 0 when
// nothing is left, 1 otherwise (the record then stays).
int undoLeftSettings(const ServiceOptions& options);

}  // namespace zavo::service
