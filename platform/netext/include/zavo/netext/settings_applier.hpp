// Applying a tunnel's network settings to the system: the TUN device, its
// addresses and MTU, the routes and policy rules that steer traffic into it,
// and the DNS servers. The session manager owns one applier per running
// tunnel and calls it on its own thread; the Linux backend records everything
// it changes in a state file so that a later service start can undo what a
// crashed one left behind.
#pragma once

#include "zavo/netext/network_settings.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zavo::netext {

class TunnelSettingsApplier {
public:
    virtual ~TunnelSettingsApplier() = default;

    // Creates the session's TUN device on the first call (kept open in this
    // process, so the routing core finds its descriptor), then makes the
    // system match `settings`, replacing whatever an earlier call applied.
    // On failure nothing of this call stays applied; the text says what failed.
    virtual std::optional<std::string> apply(const TunnelNetworkSettings& settings) = 0;

    // Undoes everything applied and closes the TUN device. Safe to call twice.
    virtual void revert() = 0;
    // The same, except that a leak guard stays in place (and in the record):
    // the service stops while its user still wants the tunnel, and brings it
    // back when it starts again.
    virtual void revertKeepingGuard() { revert(); }

    // The TUN device's descriptor while it exists, else -1.
    virtual int tunDescriptor() const = 0;
    // The TUN device's interface name while it exists, else empty.
    virtual std::string interfaceName() const = 0;
};

// The real backend (rtnetlink, systemd-resolved or a managed resolv.conf).
// `stateDirectory` is root-only and holds the record of what was applied.
std::unique_ptr<TunnelSettingsApplier> makeSystemSettingsApplier(const std::filesystem::path& stateDirectory);

// Undoes whatever the record in `stateDirectory` says a previous process
// applied and did not undo (after a crash). Called once at service start,
// before anything else touches the network. With `keepGuard` a leak guard
// stays (and stays recorded) for the tunnel about to be brought back.
// Returns a description of what could not be undone, if anything.
std::optional<std::string> undoRecordedSettings(const std::filesystem::path& stateDirectory, bool keepGuard = false);

}  // namespace zavo::netext
