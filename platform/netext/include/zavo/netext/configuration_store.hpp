// The tunnel configurations of every local user, kept by the service.
//
// Each owner (uid) has an ordered list of at most `maxConfigurationsPerOwner`
// configurations of at most `maxConfigurationBytes` each (in their stored
// form), and at most `maxOwnerBytes` together, so that one reply of the
// control socket can always carry an owner's whole list. The lists live in a root-only directory (0700), one file per owner
// ("<uid>.json", 0600), each replaced atomically: written to a temporary file,
// synced, renamed over the old one, then the directory is synced. A crash
// therefore leaves either the old or the new list, never a torn one.
//
// Not thread-safe: the session manager owns it and uses it on its thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zavo/netext/tunnel_configuration.hpp"

namespace zavo::netext {

class ConfigurationStore {
public:
    static constexpr std::size_t maxConfigurationsPerOwner = 16;
    static constexpr std::size_t maxConfigurationBytes = 1024 * 1024;
    static constexpr std::size_t maxOwnerBytes = 1920 * 1024;

    // Creates the directory (0700) if needed and tightens its mode if it is
    // looser. Nothing is read until `load`.
    explicit ConfigurationStore(std::filesystem::path directory);

    // Reads every owner's list. A file that cannot be read or does not decode
    // is left on disk untouched and that owner starts empty; the texts say
    // which files were skipped and why.
    std::vector<std::string> load();

    const std::vector<TunnelConfiguration>& configurations(uid_t owner) const;
    const TunnelConfiguration* find(uid_t owner, std::string_view identifier) const;

    // Stores a new configuration (empty identifier: one is chosen, it goes to
    // the end of the list) or replaces the owner's configuration with that
    // identifier in place. Returns the stored value or the error; on error
    // nothing changed, in memory or on disk.
    std::variant<TunnelConfiguration, PlatformError> save(uid_t owner, TunnelConfiguration configuration);

    // Removes the owner's configuration; an error when it has none by that
    // identifier or the list could not be written.
    std::optional<PlatformError> remove(uid_t owner, std::string_view identifier);

    const std::filesystem::path& directory() const { return directory_; }

private:
    bool write(uid_t owner, const std::vector<TunnelConfiguration>& list);

    std::filesystem::path directory_;
    std::map<uid_t, std::vector<TunnelConfiguration>> owners_;
};

// A fresh random lower-case UUID (version 4).
std::string makeUUID();

}  // namespace zavo::netext
