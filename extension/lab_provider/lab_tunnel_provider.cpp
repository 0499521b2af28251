/*
 * Stands in for a real tunnel, with the outcome of a start chosen by the provider configuration:
 * fail on demand, apply supplied network settings, or succeed at once. Paths through startTunnel
 * either call completion directly or leave that to the settings callback. App messages are
 * answered with their bytes reversed.
 */
#include "lab_tunnel_provider.hpp"

#include <string>

#include "zavo/netext/serialization.hpp"

namespace zavo::service {

namespace {

netext::PlatformError startError() {
    return {"ZavoVPN", 2, "Не удалось запустить транспорт AmneziaWG. Проверьте профиль и сеть."};
}

netext::PlatformError configurationError() {
    return {"ZavoVPN", 3, "Не удалось прочитать или применить VPN-профиль."};
}

}  // namespace

void LabTunnelProvider::startTunnel(std::optional<netext::ProviderDictionary>, StartCompletion completion) {
    const auto& dictionary = protocolConfiguration().providerConfiguration;
    if (dictionary) {
        if (const auto it = dictionary->find("labFailStart"); it != dictionary->end() && it->second.asBoolean() == true) {
            completion(startError());
            return;
        }
    }
    std::optional<netext::TunnelNetworkSettings> settings;
    if (dictionary) {
        if (const auto it = dictionary->find("labNetworkSettings"); it != dictionary->end()) {
            const auto data = it->second.asData();
            // An entry that is present but unusable is an error; only a missing one counts as
            // having no settings.
            if (!data) return completion(configurationError());
            settings = netext::decodeTunnelNetworkSettingsJSON(std::string(data->begin(), data->end()));
            if (!settings) return completion(configurationError());
        }
    }
    if (!settings) return completion(std::nullopt);
    // completion moves into the callback, so the start finishes only when the settings call
    // reports back. Its own error is replaced by startError().
    setTunnelNetworkSettings(std::move(settings), [completion = std::move(completion)](auto error) {
        completion(error ? std::optional(startError()) : std::nullopt);
    });
}

void LabTunnelProvider::stopTunnel(netext::StopReason, StopCompletion completion) { completion(); }

void LabTunnelProvider::handleAppMessage(netext::Bytes data, MessageCompletion completion) {
    // 0x02 turns reasserting on and 0x03 turns it off, only as one-byte messages, which still get
    // a reply.
    if (data == netext::Bytes{0x02} || data == netext::Bytes{0x03}) setReasserting(data[0] == 0x02);
    if (!completion) return;
    if (data.empty()) return completion(std::nullopt);
    completion(netext::Bytes(data.rbegin(), data.rend()));
}

}  // namespace zavo::service
