// The vault's local service: one listener per process at
// <runtime-dir>/<ZavoMachService>.sock, one ProfileVaultSession per accepted
// connection.
//
// A connection is served only when
//   - its effective uid is 500 or above (system and service accounts never), and
//   - its process satisfies the app's code requirement (the registered app
//     program, root-owned and writable by nobody else, of the same team),
//     checked when it connects and again before every call, so a process
//     that connected as the app and then became another program gets nothing.
// Calls of one connection run one at a time, off the listener's loop (store
// work waits for the disk); different connections run side by side.
//
// Queued work is bounded. A connection may have maximumQueuedCallsPerConnection
// calls waiting or running; the app asks one thing at a time, so a call past
// that is abuse and cuts the connection off. All connections together may have
// maximumQueuedCalls; a call past that is answered "unanswered" at once, so
// the caller fails and may retry while nobody else is held up. Work queued for
// a connection that has ended is dropped, unrun, when its turn comes.
#pragma once

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zavo/bundle/bundle_info.hpp"
#include "zavo/xpc/call_channel.hpp"
#include "zavo/xpc/code_requirement.hpp"
#include "zavo/xpc/listener.hpp"

namespace zavo {

class ProfileVaultListener {
public:
    static constexpr std::size_t maximumQueuedCallsPerConnection = 4;
    static constexpr std::size_t maximumQueuedCalls = 32;

    struct Configuration {
        std::filesystem::path runtimeDirectory;
        BundleInfo ownBundle;  // the service's description: team, service name, version
        BundleInfo appBundle;  // the app's description: its registered programs
    };

    // Throws the contract's DomainError when the service's own description
    // lacks a valid team or service name, std::system_error when the socket
    // cannot be set up.
    ProfileVaultListener(asio::io_context& io, Configuration configuration);
    // Stops accepting, lets calls already running answer, and removes the
    // socket. Destroy on the io_context's thread, or while it is not running.
    ~ProfileVaultListener();
    ProfileVaultListener(const ProfileVaultListener&) = delete;
    ProfileVaultListener& operator=(const ProfileVaultListener&) = delete;

    // The requirement the app must satisfy.
    const std::string& requirement() const { return requirement_; }
    const std::filesystem::path& socketPath() const;

    // Whether a new connection is served (see above).
    bool shouldAcceptNewConnection(const std::shared_ptr<xpc::Connection>& connection);

private:
    // What the connection handlers share with the listener: its workers, until
    // the listener stops them.
    struct Workers {
        std::mutex mutex;
        asio::thread_pool* pool = nullptr;  // null once the listener is gone
        std::size_t queued = 0;             // calls waiting or running, all connections
    };

    std::string requirement_;
    xpc::CodeRequirement parsedRequirement_;
    BundleInfo appBundle_;
    std::string version_;
    asio::thread_pool workers_{2};
    std::shared_ptr<Workers> workersState_;
    std::unique_ptr<xpc::Listener> listener_;
};

// The message a process stops with when its description lacks the vault's keys.
inline constexpr std::string_view invalidConfigurationMessage = "Invalid signed system extension configuration";

// Creates the process's vault listener from the installed descriptions and
// points the vault at `keychainDirectory`. Missing or malformed description
// keys stop the process with invalidConfigurationMessage.
std::unique_ptr<ProfileVaultListener> startProfileVaultListener(
    asio::io_context& io, const std::filesystem::path& runtimeDirectory,
    const std::filesystem::path& keychainDirectory = "/var/lib/zavo/keychain");

}  // namespace zavo
