// What an app (or the command line) uses to manage its tunnel configurations
// and their connections: the operations of the control socket, asynchronous,
// each callback called exactly once.
//
//   SocketTunnelControl  the real client of the service's control socket
//   FakeTunnelControl    an in-memory stand-in for tests of the apps
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include "zavo/netext/control_protocol.hpp"
#include "zavo/netext/tunnel_configuration.hpp"

namespace zavo::xpc {
class Connection;
}

namespace zavo::netext {

class TunnelControl {
public:
    using LoadCallback = std::function<void(std::variant<std::vector<ConfigurationWithStatus>, PlatformError>)>;
    using SaveCallback = std::function<void(std::variant<TunnelConfiguration, PlatformError>)>;
    using ErrorCallback = std::function<void(std::optional<PlatformError>)>;
    using StatusCallback = std::function<void(std::variant<ConnectionInfo, PlatformError>)>;
    using MessageCallback = std::function<void(std::variant<std::optional<Bytes>, PlatformError>)>;
    using EventCallback = std::function<void(const control::StatusEvent&)>;
    using PreferencesCallback = std::function<void(std::variant<control::ServicePreferences, PlatformError>)>;
    using DiagnosisCallback = std::function<void(std::variant<control::Diagnosis, PlatformError>)>;

    virtual ~TunnelControl() = default;

    virtual void loadAll(LoadCallback callback) = 0;
    // An empty identifier saves a new configuration; the reply carries the
    // stored value with its identifier.
    virtual void save(TunnelConfiguration configuration, SaveCallback callback) = 0;
    virtual void remove(std::string identifier, ErrorCallback callback) = 0;
    virtual void startTunnel(std::string identifier, std::optional<ProviderDictionary> options,
                             ErrorCallback callback) = 0;
    virtual void stopTunnel(std::string identifier, ErrorCallback callback) = 0;
    virtual void status(std::string identifier, StatusCallback callback) = 0;
    // The provider's answer, or none ("no data").
    virtual void sendProviderMessage(std::string identifier, Bytes data, MessageCallback callback) = 0;
    // Status changes of the caller's configurations go to `events` from now
    // on, until the connection to the service ends (see the disconnect
    // handler); subscribe again after that.
    virtual void subscribe(EventCallback events, ErrorCallback callback) = 0;
    // Called once each time the connection to the service ends.
    virtual void setDisconnectHandler(std::function<void()> handler) = 0;
    // The caller's service preferences (defaults when none are set, or when
    // another user's hold).
    virtual void preferences(PreferencesCallback callback) = 0;
    // Sets them for the configuration `identifier`. Turning one on asks the
    // system as connecting does; another user's that hold are refused.
    virtual void setPreferences(std::string identifier, control::ServicePreferences preferences,
                                ErrorCallback callback) = 0;
    // What the service can tell about the protection in place.
    virtual void diagnose(DiagnosisCallback callback) = 0;
};

// The client of <runtime-dir>/netext.sock. Connects on the first operation and
// again on the first one after the connection ended; a socket whose server
// is neither root nor this process's own uid is refused (connection lost). Callbacks run on the
// thread that runs `io`; operations may be called from any thread.
class SocketTunnelControl : public TunnelControl {
public:
    SocketTunnelControl(asio::io_context& io, std::filesystem::path socketPath = defaultSocketPath());
    ~SocketTunnelControl() override;

    // $ZAVO_RUNTIME_DIR/netext.sock, or /run/zavo/netext.sock.
    static std::filesystem::path defaultSocketPath();

    void loadAll(LoadCallback callback) override;
    void save(TunnelConfiguration configuration, SaveCallback callback) override;
    void remove(std::string identifier, ErrorCallback callback) override;
    void startTunnel(std::string identifier, std::optional<ProviderDictionary> options,
                     ErrorCallback callback) override;
    void stopTunnel(std::string identifier, ErrorCallback callback) override;
    void status(std::string identifier, StatusCallback callback) override;
    void sendProviderMessage(std::string identifier, Bytes data, MessageCallback callback) override;
    void subscribe(EventCallback events, ErrorCallback callback) override;
    void setDisconnectHandler(std::function<void()> handler) override;
    void preferences(PreferencesCallback callback) override;
    void setPreferences(std::string identifier, control::ServicePreferences preferences,
                        ErrorCallback callback) override;
    void diagnose(DiagnosisCallback callback) override;
    // Stops the tunnel that runs, whoever started it: root, or a user the
    // system lets act as an administrator (it may ask for a password).
    void stopAnyTunnel(ErrorCallback callback);

private:
    struct State;
    void send(control::Request request, std::function<void(control::Reply)> onReply);

    asio::io_context& io_;
    std::filesystem::path socketPath_;
    std::shared_ptr<State> state_;
};

// In memory, for one app user. Callbacks are posted to `executor`. A start
// goes to connecting and, unless `holdStarts` or `failNextStart` says
// otherwise, to connected; stops go through disconnecting to disconnected.
class FakeTunnelControl : public TunnelControl {
public:
    explicit FakeTunnelControl(asio::any_io_executor executor);

    void loadAll(LoadCallback callback) override;
    void save(TunnelConfiguration configuration, SaveCallback callback) override;
    void remove(std::string identifier, ErrorCallback callback) override;
    void startTunnel(std::string identifier, std::optional<ProviderDictionary> options,
                     ErrorCallback callback) override;
    void stopTunnel(std::string identifier, ErrorCallback callback) override;
    void status(std::string identifier, StatusCallback callback) override;
    void sendProviderMessage(std::string identifier, Bytes data, MessageCallback callback) override;
    void subscribe(EventCallback events, ErrorCallback callback) override;
    void setDisconnectHandler(std::function<void()> handler) override;
    void preferences(PreferencesCallback callback) override;
    void setPreferences(std::string identifier, control::ServicePreferences preferences,
                        ErrorCallback callback) override;
    void diagnose(DiagnosisCallback callback) override;

    // Knobs and probes for tests.
    control::ServicePreferences servicePreferences;  // what setPreferences stored
    std::string preferencesIdentifier;
    control::Diagnosis diagnosis;                    // what diagnose answers (its preferences: the stored ones)
    std::optional<PlatformError> failNextOperation;  // the next operation fails with this
    std::optional<PlatformError> failNextStart;      // the next start ends disconnected with this error
    bool holdStarts = false;                         // starts stay connecting until setStatus
    int64_t connectedDate = 1'700'000'000'000;
    std::function<std::optional<Bytes>(const Bytes&)> providerMessages;  // none: no data
    std::vector<Bytes> sentMessages;
    // Moves a configuration to `status` and tells subscribers.
    void setStatus(const std::string& identifier, VPNStatus status);
    // The service went away: subscribers are dropped and the disconnect handler runs.
    void dropConnection();
    const std::vector<TunnelConfiguration>& configurations() const { return configurations_; }

private:
    template <typename Callback, typename Value>
    void answer(Callback callback, Value value);
    ConnectionInfo& connection(const std::string& identifier);
    bool exists(const std::string& identifier) const;
    bool anyActive() const;

    asio::any_io_executor executor_;
    std::vector<TunnelConfiguration> configurations_;
    std::map<std::string, ConnectionInfo> connections_;
    std::vector<EventCallback> subscribers_;
    std::function<void()> disconnectHandler_;
};

}  // namespace zavo::netext
