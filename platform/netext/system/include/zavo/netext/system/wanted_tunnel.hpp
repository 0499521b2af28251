// The tunnel a user wants, kept across the service's restarts in its runtime
// directory (which a reboot empties, and which systemd keeps over restarts of
// the unit): after a crash, a restart or an upgrade the service brings it
// back (its leak guard stays meanwhile). The boot's identifier is kept with
// it too: after a reboot nothing comes back by itself.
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

// Writes (mode 0600) or removes the file in `directory`; an error text on failure.
std::optional<std::string> rememberWanted(const std::filesystem::path& directory,
                                          const std::optional<WantedTunnel>& wanted);
// The wanted tunnel of this boot. A record of another boot, or one that
// does not read, is removed and gives nothing.
std::optional<WantedTunnel> wantedThisBoot(const std::filesystem::path& directory);

}  // namespace zavo::netext::system
