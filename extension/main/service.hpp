// The service process: command line, start-up order and main loop of
// zavo-packet-tunnel. The program's main() only chooses which tunnel
// providers this build registers and hands over to runService.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zavo/netext/tunnel_provider.hpp"

namespace zavo::service {

struct ServiceOptions {
    std::filesystem::path runtimeDirectory = "/run/zavo";   // sockets
    std::filesystem::path stateDirectory = "/var/lib/zavo";  // configurations, applied-settings record
};

// Parses "--runtime-dir DIR" and "--state-dir DIR" (also "--x=DIR"); the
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

}  // namespace zavo::service
