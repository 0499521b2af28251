// The addresses the server's name had when it last resolved, kept in the
// state directory: a tunnel brought back while its leak guard holds (DNS
// refused) or while the network's resolver is silent still reaches its
// server. A fresh answer always wins; the memory only fills a failed lookup.
#pragma once

#include <filesystem>

#include "zavo/tunnel/awg_userspace_configuration_builder.hpp"

namespace zavo {

inline constexpr const char* kEndpointMemoryFileName = "endpoints.json";

// `inner` first; on success its answer is remembered for the name (a few
// names at most, root-only file), on failure the remembered one is given.
AWGUserspaceConfigurationBuilder::Resolver rememberingResolver(AWGUserspaceConfigurationBuilder::Resolver inner,
                                                                std::filesystem::path stateDirectory);

}  // namespace zavo
