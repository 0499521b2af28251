#include "zavo/tunnel_status/tunnel_statistics.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "zavo/common/text.hpp"

namespace zavo {

namespace {

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<uint64_t>::max();
    return sum;
}

std::optional<uint64_t> readCounter(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    // The parser types non-negative literals as unsigned; a signed integer
    // here is negative unless it was written as "-0".
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<uint64_t>(v);
    }
    return std::nullopt;
}

}  // namespace

TunnelStatistics TunnelStatistics::parseRuntime(std::string_view text) {
    TunnelStatistics result;
    for (const auto line : text::split(text, '\n')) {
        if (line.empty()) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const auto key = line.substr(0, equals);
        const auto valueText = line.substr(equals + 1);
        if (key.empty() || valueText.empty()) continue;
        const auto value = text::parseUnsignedDecimal(valueText);
        if (!value) continue;

        if (key == "rx_bytes") {
            result.receivedBytes = saturatingAdd(result.receivedBytes, *value);
        } else if (key == "tx_bytes") {
            result.sentBytes = saturatingAdd(result.sentBytes, *value);
        } else if (key == "last_handshake_time_sec") {
            // 0 means "never" for that peer and must not hide another peer's time.
            if (*value == 0) continue;
            const auto seconds = static_cast<double>(*value);
            if (!result.lastHandshake || seconds > *result.lastHandshake) result.lastHandshake = seconds;
        }
    }
    return result;
}

bool TunnelStatistics::hasRecentHandshake(double nowSecondsSince1970) const {
    if (!lastHandshake) return false;
    const double age = nowSecondsSince1970 - *lastHandshake;
    if (std::isnan(age) || age < 0) return false;
    return age <= recentHandshakeInterval;
}

std::string TunnelStatistics::encodeJSON() const {
    nlohmann::ordered_json document;
    document["receivedBytes"] = receivedBytes;
    document["sentBytes"] = sentBytes;
    // JSON has no NaN or infinity; a time that is not finite is no time.
    if (lastHandshake && std::isfinite(*lastHandshake)) document["lastHandshake"] = *lastHandshake;
    return document.dump();
}

std::optional<TunnelStatistics> TunnelStatistics::decodeJSON(std::string_view json) {
    const auto document = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return std::nullopt;

    const auto received = document.find("receivedBytes");
    const auto sent = document.find("sentBytes");
    if (received == document.end() || sent == document.end()) return std::nullopt;
    const auto receivedBytes = readCounter(*received);
    const auto sentBytes = readCounter(*sent);
    if (!receivedBytes || !sentBytes) return std::nullopt;

    TunnelStatistics result{*receivedBytes, *sentBytes, std::nullopt};
    const auto handshake = document.find("lastHandshake");
    // An explicit null reads like a missing key, as for any optional field.
    if (handshake != document.end() && !handshake->is_null()) {
        if (!handshake->is_number()) return std::nullopt;
        const auto seconds = handshake->get<double>();
        // Literals too large for a double come back infinite; they are unreadable.
        if (!std::isfinite(seconds)) return std::nullopt;
        result.lastHandshake = seconds;
    }
    return result;
}

}  // namespace zavo
