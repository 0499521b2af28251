#include "zavo/tunnel/packet_tunnel_provider.hpp"

#include "zavo/common/direct_vpn_contract.hpp"
#include "zavo/profile_import/zavo_provider_metadata.hpp"
#include "zavo/tunnel_status/tunnel_statistics.hpp"

namespace zavo {

namespace PacketTunnelErrors {
netext::PlatformError startFailed() {
    return {domain, 2, "Не удалось запустить транспорт AmneziaWG. Проверьте профиль и сеть."};
}
netext::PlatformError configurationRejected() {
    return {domain, 3, "Не удалось прочитать или применить VPN-профиль."};
}
}  // namespace PacketTunnelErrors

// The adapter's view of the provider. It lives as long as the provider; the
// adapter only holds it weakly.
class PacketTunnelProvider::AdapterHost final : public RoutingAdapterHost {
public:
    explicit AdapterHost(PacketTunnelProvider& provider) : provider_(provider) {}
    void applyNetworkSettings(netext::TunnelNetworkSettings settings, SettingsCompletion completion) override {
        provider_.setTunnelNetworkSettings(std::move(settings), std::move(completion));
    }
    void setReasserting(bool reasserting) override { provider_.setReasserting(reasserting); }

private:
    PacketTunnelProvider& provider_;
};

PacketTunnelProvider::PacketTunnelProvider(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      logger_(deps_.logger ? *deps_.logger : log::packetTunnelLogger()),
      host_(std::make_shared<AdapterHost>(*this)) {}

PacketTunnelProvider::~PacketTunnelProvider() {
    // The adapter's queue stops before the host it calls goes away.
    adapter_.reset();
}

NativeRoutingAdapter& PacketTunnelProvider::adapter() {
    std::lock_guard guard(adapterLock_);
    if (!adapter_) adapter_ = deps_.makeAdapter(host_);
    return *adapter_;
}

// The configuration is read and checked on the caller's thread; the profile
// is loaded (and parsed) on the adapter's queue, since the vault read takes a
// lock that a slow store may hold and the caller is the service's loop.
void PacketTunnelProvider::startTunnel(std::optional<netext::ProviderDictionary>, StartCompletion completion) {
    auto reject = [this](const StartCompletion& done) {
        logger_.error(rejectionLogLine);
        if (done) done(PacketTunnelErrors::configurationRejected());
    };
    ZavoProviderMetadata::TunnelStartSettings settings;
    try {
        settings = ZavoProviderMetadata::readForTunnelStart(protocolConfiguration().providerConfiguration);
        // The dictionary is the configuration owner's input: the profile it
        // names must be one that user stored.
        if (DirectVPNContract::owner(settings.keychainAccount) != configurationOwner()) {
            throw DirectVPNContract::failure("profile owner mismatch");
        }
    } catch (...) {
        reject(completion);
        return;
    }
    auto once = std::make_shared<StartCompletion>(std::move(completion));
    auto prepare = [this, once, reject, settings = std::move(settings)]() mutable
        -> std::optional<NativeRoutingAdapter::StartInputs> {
        try {
            auto parsed = AWGQuickConfigParser::parse(deps_.loadProfile(settings.keychainAccount));
            return NativeRoutingAdapter::StartInputs{std::move(parsed), std::move(settings.routingSettings),
                                                     std::move(settings.splitTunnelPolicy)};
        } catch (...) {
            reject(*once);
            return std::nullopt;
        }
    };
    adapter().start(std::move(prepare), [once](std::optional<AdapterStartError> error) {
        if (!*once) return;
        (*once)(error ? std::optional(PacketTunnelErrors::startFailed()) : std::nullopt);
    });
}

void PacketTunnelProvider::stopTunnel(netext::StopReason, StopCompletion completion) {
    adapter().stop(std::move(completion));
}

void PacketTunnelProvider::handleAppMessage(netext::Bytes data, MessageCompletion completion) {
    if (!completion) return;
    if (data != netext::Bytes{0x01}) {
        completion(std::nullopt);
        return;
    }
    adapter().stats([completion = std::move(completion)](std::optional<NativeRoutingStats> stats) {
        if (!stats || !stats->alive) {
            completion(std::nullopt);
            return;
        }
        TunnelStatistics statistics;
        statistics.receivedBytes = stats->receivedBytes;
        statistics.sentBytes = stats->sentBytes;
        if (stats->lastHandshakeEpochSeconds >= 1)
            statistics.lastHandshake = static_cast<double>(stats->lastHandshakeEpochSeconds);
        std::string json;
        try {
            json = statistics.encodeJSON();
        } catch (...) {
            completion(std::nullopt);
            return;
        }
        completion(netext::Bytes(json.begin(), json.end()));
    });
}

}  // namespace zavo
