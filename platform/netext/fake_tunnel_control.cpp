/*
 * Answers tunnel control calls from memory: configurations, connection states and preferences sit
 * in members, and no real tunnel is started. Each operation first uses up a pending injected
 * failure, then checks its arguments, changes the state at once on the calling thread, and posts
 * the result to the executor. Status changes go through one method that also posts an event to
 * each subscriber, so events are queued before the answer of the call that caused them. The state
 * has no lock, so calls must not overlap.
 */
#include <algorithm>
#include <utility>

#include <asio/post.hpp>

#include "zavo/netext/configuration_store.hpp"
#include "zavo/netext/tunnel_control.hpp"

namespace zavo::netext {

using control::ErrorCode;
using control::makeError;

FakeTunnelControl::FakeTunnelControl(asio::any_io_executor executor) : executor_(std::move(executor)) {}

// Posting, rather than calling directly, means a callback never runs inside the operation that
// takes it, so it may call back into this object. The value is taken by copy or move: later state
// changes do not alter an answer already queued.
template <typename Callback, typename Value>
void FakeTunnelControl::answer(Callback callback, Value value) {
    asio::post(executor_, [callback = std::move(callback), value = std::move(value)]() mutable {
        callback(std::move(value));
    });
}

bool FakeTunnelControl::exists(const std::string& identifier) const {
    return std::any_of(configurations_.begin(), configurations_.end(),
                       [&](const auto& configuration) { return configuration.identifier == identifier; });
}

// Connecting, reasserting and disconnecting count as active too, not just connected.
bool FakeTunnelControl::anyActive() const {
    return std::any_of(connections_.begin(), connections_.end(), [](const auto& entry) {
        return entry.second.status != VPNStatus::disconnected && entry.second.status != VPNStatus::invalid;
    });
}

// Creates the entry on first use, and turns an invalid status into disconnected. Operations given
// an identifier check `exists` first, since a lookup here would leave an entry for an unknown one.
ConnectionInfo& FakeTunnelControl::connection(const std::string& identifier) {
    auto& info = connections_[identifier];
    if (info.status == VPNStatus::invalid) info.status = VPNStatus::disconnected;
    return info;
}

void FakeTunnelControl::setStatus(const std::string& identifier, VPNStatus status) {
    auto& info = connection(identifier);
    info.status = status;
    // The date is set only if absent, so connected, reasserting, connected keeps the first date,
    // while passing through any other status clears it.
    if (status == VPNStatus::connected && !info.connectedDate) info.connectedDate = connectedDate;
    if (status != VPNStatus::connected && status != VPNStatus::reasserting) info.connectedDate.reset();
    // A snapshot: when a start goes from connecting to connected in one call, the two queued
    // events still show different statuses.
    const control::StatusEvent event{identifier, info};
    for (const auto& subscriber : subscribers_) answer(subscriber, event);
}

// Configurations and statuses survive, but subscribers must subscribe again. Events posted earlier
// hold their own copy of the callback and still arrive.
void FakeTunnelControl::dropConnection() {
    subscribers_.clear();
    if (disconnectHandler_) asio::post(executor_, disconnectHandler_);
}

void FakeTunnelControl::loadAll(LoadCallback callback) {
    // The exchange empties the field as it reads it, so an injected error fails exactly one
    // operation, before that operation changes anything.
    if (auto error = std::exchange(failNextOperation, std::nullopt)) return answer(std::move(callback), *error);
    std::vector<ConfigurationWithStatus> list;
    for (const auto& configuration : configurations_) {
        list.push_back({configuration, connection(configuration.identifier)});
    }
    answer(std::move(callback), std::move(list));
}

void FakeTunnelControl::save(TunnelConfiguration configuration, SaveCallback callback) {
    if (auto error = std::exchange(failNextOperation, std::nullopt)) return answer(std::move(callback), *error);
    if (configuration.identifier.empty()) {
        // Only new configurations meet this limit: with 16 stored, a 17th is refused, but a save
        // carrying a known identifier still replaces its entry in place.
        if (configurations_.size() >= ConfigurationStore::maxConfigurationsPerOwner) {
            return answer(std::move(callback), makeError(ErrorCode::tooManyConfigurations));
        }
        configuration.identifier = makeUUID();
        configurations_.push_back(configuration);
        return answer(std::move(callback), configuration);
    }
    for (auto& stored : configurations_) {
        if (stored.identifier == configuration.identifier) {
            stored = configuration;
            return answer(std::move(callback), configuration);
        }
    }
    answer(std::move(callback), makeError(ErrorCode::notFound));
}

void FakeTunnelControl::remove(std::string identifier, ErrorCallback callback) {
    if (auto error = std::exchange(failNextOperation, std::nullopt)) return answer(std::move(callback), error);
    const auto it = std::find_if(configurations_.begin(), configurations_.end(),
                                 [&](const auto& configuration) { return configuration.identifier == identifier; });
    if (it == configurations_.end()) return answer(std::move(callback), std::optional(makeError(ErrorCode::notFound)));
    configurations_.erase(it);
    // Without this, a removed configuration's connected entry would keep `anyActive` true and
    // block every later start.
    connections_.erase(identifier);
    answer(std::move(callback), std::optional<PlatformError>());
}

void FakeTunnelControl::startTunnel(std::string identifier, std::optional<ProviderDictionary>,
                                    ErrorCallback callback) {
    if (auto error = std::exchange(failNextOperation, std::nullopt)) return answer(std::move(callback), error);
    if (!exists(identifier)) return answer(std::move(callback), std::optional(makeError(ErrorCode::notFound)));
    // This also refuses a second start of the tunnel that is already active.
    if (anyActive()) return answer(std::move(callback), std::optional(makeError(ErrorCode::anotherTunnelRunning)));
    // Cleared before the first event, so that connecting does not carry the error of an earlier
    // attempt.
    connection(identifier).lastDisconnectError.reset();
    setStatus(identifier, VPNStatus::connecting);
    // A failed start still answers without an error; the failure shows only in the status. The
    // error is stored before the change to disconnected so that the event includes it. This case
    // wins over `holdStarts`, which leaves the tunnel connecting until `setStatus` moves it on.
    if (auto error = std::exchange(failNextStart, std::nullopt)) {
        connection(identifier).lastDisconnectError = *error;
        setStatus(identifier, VPNStatus::disconnected);
    } else if (!holdStarts) {
        setStatus(identifier, VPNStatus::connected);
    }
    answer(std::move(callback), std::optional<PlatformError>());
}

void FakeTunnelControl::stopTunnel(std::string identifier, ErrorCallback callback) {
    if (auto error = std::exchange(failNextOperation, std::nullopt)) return answer(std::move(callback), error);
    if (!exists(identifier)) return answer(std::move(callback), std::optional(makeError(ErrorCode::notFound)));
    const auto status = connection(identifier).status;
    // Stopping a tunnel that is already down succeeds and sends no events.
    if (status == VPNStatus::connecting || status == VPNStatus::connected || status == VPNStatus::reasserting) {
        setStatus(identifier, VPNStatus::disconnecting);
        setStatus(identifier, VPNStatus::disconnected);
    }
    answer(std::move(callback), std::optional<PlatformError>());
}

void FakeTunnelControl::status(std::string identifier, StatusCallback callback) {
    if (auto error = std::exchange(failNextOperation, std::nullopt)) return answer(std::move(callback), *error);
    if (!exists(identifier)) return answer(std::move(callback), makeError(ErrorCode::notFound));
    answer(std::move(callback), connection(identifier));
}

void FakeTunnelControl::sendProviderMessage(std::string identifier, Bytes data, MessageCallback callback) {
    using Result = std::variant<std::optional<Bytes>, PlatformError>;
    if (auto error = std::exchange(failNextOperation, std::nullopt)) return answer(std::move(callback), Result(*error));
    if (!exists(identifier)) return answer(std::move(callback), Result(makeError(ErrorCode::notFound)));
    const auto status = connection(identifier).status;
    // A tunnel still connecting accepts messages.
    if (status == VPNStatus::disconnected || status == VPNStatus::disconnecting) {
        return answer(std::move(callback), Result(makeError(ErrorCode::notRunning)));
    }
    sentMessages.push_back(data);
    std::optional<Bytes> response;
    // Runs synchronously, before the answer is posted; with no handler set, the answer is success
    // with no data.
    if (providerMessages) response = providerMessages(data);
    answer(std::move(callback), Result(std::move(response)));
}

void FakeTunnelControl::subscribe(EventCallback events, ErrorCallback callback) {
    if (auto error = std::exchange(failNextOperation, std::nullopt)) return answer(std::move(callback), error);
    // No event is sent for the current status; subscribers hear only of later changes.
    subscribers_.push_back(std::move(events));
    answer(std::move(callback), std::optional<PlatformError>());
}

void FakeTunnelControl::setDisconnectHandler(std::function<void()> handler) { disconnectHandler_ = std::move(handler); }

void FakeTunnelControl::preferences(PreferencesCallback callback) {
    using Result = std::variant<control::ServicePreferences, PlatformError>;
    if (auto error = std::exchange(failNextOperation, std::nullopt)) return answer(std::move(callback), Result(*error));
    answer(std::move(callback), Result(servicePreferences));
}

void FakeTunnelControl::setPreferences(std::string identifier, control::ServicePreferences preferences,
                                       ErrorCallback callback) {
    if (auto error = std::exchange(failNextOperation, std::nullopt)) return answer(std::move(callback), error);
    if (!exists(identifier)) return answer(std::move(callback), std::optional(makeError(ErrorCode::notFound)));
    // There is one set for all configurations: a later call replaces both the preferences and the
    // identifier they belong to.
    servicePreferences = preferences;
    preferencesIdentifier = std::move(identifier);
    answer(std::move(callback), std::optional<PlatformError>());
}

void FakeTunnelControl::diagnose(DiagnosisCallback callback) {
    using Result = std::variant<control::Diagnosis, PlatformError>;
    if (auto error = std::exchange(failNextOperation, std::nullopt)) return answer(std::move(callback), Result(*error));
    // Works on a copy, so the preset diagnosis stays as it was while the answer reflects the
    // latest `setPreferences`.
    auto answered = diagnosis;
    answered.preferences = servicePreferences;
    answer(std::move(callback), Result(std::move(answered)));
}

}  // namespace zavo::netext
