// The messages of the control socket between apps and the tunnel service.
//
// Every message is one frame: a 4-byte big-endian length, then that many bytes
// of compact JSON. A client sends requests, each with a number of its choice;
// the service answers every request exactly once with a reply carrying the
// same number, in order. After a "subscribe" request the service also sends
// status events, unnumbered, whenever a configuration of the peer changes
// status. A frame that does not decode gets an error reply (number 0) and the
// connection is closed.
//
//   request  {"id":N,"op":"loadAll"}
//            {"id":N,"op":"save","configuration":{...}}
//            {"id":N,"op":"remove"|"stop"|"status","identifier":"..."}
//            {"id":N,"op":"start","identifier":"...","options":[...]?}
//            {"id":N,"op":"message","identifier":"...","data":"<base64>"}
//            {"id":N,"op":"subscribe"|"preferences"|"diagnose"}
//            {"id":N,"op":"setPreferences","identifier":"...","preferences":{...}}
//   reply    {"reply":{"id":N, "error":{...}? | "configurations":[...]? |
//                      "configuration":{...}? | "connection":{...}? | "response":"<base64>"? |
//                      "preferences":{...}? | "diagnosis":{...}?}}
//   event    {"event":{"identifier":"...","connection":{...}}}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zavo/netext/tunnel_configuration.hpp"

namespace zavo::netext::control {

// Largest frame either side accepts: one configuration of the largest allowed
// size plus the envelope and its base64 growth.
inline constexpr std::size_t maxFrameBytes = 2 * 1024 * 1024;

// stopAnyTunnel: the running tunnel, whoever started it (root and
// administrators only).
enum class Operation { loadAll, save, remove, startTunnel, stopTunnel, status, sendProviderMessage, subscribe,
                       stopAnyTunnel, preferences, setPreferences, diagnose };

// What the service does for a user while no app runs. They act on the whole
// computer, so the service keeps one set: that of the user who set them last
// (an active local user, as for connecting), for one configuration of theirs.
struct ServicePreferences {
    // Connect that configuration at boot and after resume from sleep.
    bool autoconnect = false;
    // Keep the leak guard while no tunnel runs: no internet without the VPN
    // (the local network and the server's endpoint stay open).
    bool blockWithoutVPN = false;

    friend bool operator==(const ServicePreferences&, const ServicePreferences&) = default;
};

// What the service can tell a user about the protection it gives, for a
// self-check and a support archive; reading it changes nothing.
struct Diagnosis {
    // The leak guard's table is in the kernel, and nft's listing of it.
    bool guardInPlace = false;
    std::string guardRules;
    // The guard holds while no tunnel runs (block without VPN).
    bool blocking = false;
    // A tunnel of the caller is wanted: the service brings it back.
    bool tunnelWanted = false;
    // The record of the network settings applied (JSON): only for the user
    // whose tunnel runs or is wanted, or root, since it names the server.
    std::optional<std::string> settingsRecord;
    // The caller's own (none set when another user's hold).
    ServicePreferences preferences;
    // Another user's preferences hold on this computer.
    bool preferencesOfAnotherUser = false;

    friend bool operator==(const Diagnosis&, const Diagnosis&) = default;
};

struct Request {
    uint64_t id = 0;
    Operation operation = Operation::loadAll;
    std::optional<TunnelConfiguration> configuration;  // save
    std::string identifier;                            // remove, start, stop, status, message
    std::optional<ProviderDictionary> options;         // start
    Bytes data;                                        // message
    std::optional<ServicePreferences> preferences;     // setPreferences (with identifier)

    friend bool operator==(const Request&, const Request&) = default;
};

struct Reply {
    uint64_t id = 0;
    std::optional<PlatformError> error;
    std::optional<std::vector<ConfigurationWithStatus>> configurations;  // loadAll
    std::optional<TunnelConfiguration> configuration;                    // save
    std::optional<ConnectionInfo> connection;                            // status
    std::optional<Bytes> response;                                       // message: absent = no data
    std::optional<ServicePreferences> preferences;                       // preferences
    std::optional<Diagnosis> diagnosis;                                  // diagnose

    friend bool operator==(const Reply&, const Reply&) = default;
};

struct StatusEvent {
    std::string identifier;
    ConnectionInfo connection;

    friend bool operator==(const StatusEvent&, const StatusEvent&) = default;
};

using ServerMessage = std::variant<Reply, StatusEvent>;

std::string encodeRequest(const Request& request);
std::string encodeServerMessage(const ServerMessage& message);

// Strict decoding: an unknown operation, a missing, extra, repeated or
// wrongly typed key gives nothing.
std::optional<Request> decodeRequest(std::string_view json);
std::optional<ServerMessage> decodeServerMessage(std::string_view json);

// A configuration alone, and the stored list of one owner's configurations,
// in the same form as inside messages.
std::string encodeConfiguration(const TunnelConfiguration& configuration);
std::string encodeConfigurationList(const std::vector<TunnelConfiguration>& configurations);
std::optional<std::vector<TunnelConfiguration>> decodeConfigurationList(std::string_view json);

// Service errors, in the domain below; descriptions are fixed English texts.
inline constexpr std::string_view errorDomain = "com.zavovpn.netext";
enum class ErrorCode : int64_t {
    malformedRequest = 1,
    notFound = 2,
    tooManyConfigurations = 3,
    configurationTooLarge = 4,
    invalidConfiguration = 5,
    anotherTunnelRunning = 6,
    configurationDisabled = 7,
    noProvider = 8,
    notRunning = 9,
    storageFailed = 10,
    connectionLost = 11,
    settingsFailed = 12,
    // Shown to the user as they stand, so in Russian; neither names anyone.
    tunnelOfAnotherUser = 13,
    notAuthorized = 14,
    preferencesOfAnotherUser = 15,
};
PlatformError makeError(ErrorCode code);
// The error of refused network settings, with what the system said.
PlatformError settingsError(std::string_view reason);

}  // namespace zavo::netext::control
