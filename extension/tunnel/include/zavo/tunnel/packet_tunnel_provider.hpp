// The packet tunnel provider of the service: reads and checks the tunnel
// configuration, loads the profile from the vault, parses it and hands the
// start to its routing adapter. It keeps no tunnel state of its own.
//
// Errors to the system (domain "ZavoVPN"): code 3 for a configuration that
// could not be read, checked, loaded or parsed (reported on the calling
// thread, with the one log line "Tunnel configuration was rejected"); code 2
// for any failure of the adapter's start. The app's statistics request is
// the single byte 0x01; the reply is the TunnelStatistics JSON or no data.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zavo/log/logger.hpp"
#include "zavo/netext/tunnel_provider.hpp"
#include "zavo/tunnel/native_routing_adapter.hpp"

namespace zavo {

namespace PacketTunnelErrors {
inline constexpr const char* domain = "ZavoVPN";
netext::PlatformError startFailed();           // code 2
netext::PlatformError configurationRejected();  // code 3
}  // namespace PacketTunnelErrors

class PacketTunnelProvider : public netext::TunnelProvider {
public:
    struct Dependencies {
        // The profile text stored under a vault account; throws when there
        // is none or the store refuses.
        std::function<std::string(const std::string& account)> loadProfile;
        std::function<std::unique_ptr<NativeRoutingAdapter>(std::weak_ptr<RoutingAdapterHost>)> makeAdapter;
        std::optional<log::Logger> logger;  // default: the service's packet tunnel logger
    };

    static constexpr const char* rejectionLogLine = "Tunnel configuration was rejected";

    explicit PacketTunnelProvider(Dependencies dependencies);
    ~PacketTunnelProvider() override;

    void startTunnel(std::optional<netext::ProviderDictionary> options, StartCompletion completion) override;
    void stopTunnel(netext::StopReason reason, StopCompletion completion) override;
    void handleAppMessage(netext::Bytes data, MessageCompletion completion) override;

private:
    class AdapterHost;
    NativeRoutingAdapter& adapter();

    Dependencies deps_;
    log::Logger logger_;
    std::shared_ptr<AdapterHost> host_;
    std::mutex adapterLock_;
    std::unique_ptr<NativeRoutingAdapter> adapter_;
};

}  // namespace zavo
