// The tunnel a user wants, kept in the state directory across the service's
// restarts: after a crash, a restart or an upgrade the service brings it back
// (its leak guard stays meanwhile). It belongs to one boot: after a reboot
// nothing comes back by itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zavo/netext/session_manager.hpp"

namespace zavo::netext::system {

inline constexpr const char* kWantedFileName = "wanted-tunnel.json";

// This boot's identifier (/proc/sys/kernel/random/boot_id); empty when the
// kernel does not tell.
std::string currentBootID();

std::string encodeWanted(const WantedTunnel& wanted, std::string_view bootID);
// Strict; the boot the record was written in comes back in `bootID`.
std::optional<WantedTunnel> decodeWanted(std::string_view text, std::string& bootID);

// Writes or removes the file; an error text on failure.
std::optional<std::string> rememberWanted(const std::filesystem::path& stateDirectory,
                                          const std::optional<WantedTunnel>& wanted);
// The wanted tunnel of this boot. A record of another boot, or one that
// does not read, is removed and gives nothing.
std::optional<WantedTunnel> wantedThisBoot(const std::filesystem::path& stateDirectory);

}  // namespace zavo::netext::system
