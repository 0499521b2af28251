// The service preferences of the one user who holds them (connect by itself,
// block without VPN), kept in the state directory: they hold over reboots.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zavo/netext/control_server.hpp"

namespace zavo::netext::system {

inline constexpr const char* kPreferencesFileName = "preferences.json";

std::string encodePreferences(const HeldPreferences& held);
// Strict: a record with anything missing, extra or of the wrong type gives nothing.
std::optional<HeldPreferences> decodePreferences(std::string_view text);

// Nothing when there is no record; one that does not read is removed (the
// preferences then are off, which is what a user who never set them has).
std::optional<HeldPreferences> loadPreferences(const std::filesystem::path& stateDirectory);
// Writes (mode 0600, atomically) or removes the record; an error text on failure.
std::optional<std::string> storePreferences(const std::filesystem::path& stateDirectory,
                                            const std::optional<HeldPreferences>& held);

}  // namespace zavo::netext::system
