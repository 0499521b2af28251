/*
 * Holds the texts of the routing modes and errors, and the rules that make routing settings valid.
 * Settings are value objects: validated() and addingSite() return new copies and leave the
 * original unchanged, also when they throw. decodeJSON checks only the shape of a stored document,
 * so its result has to pass through validated() before its services and sites can be relied on.
 * Mode names in both directions come from one table.
 */
#include "zavo/routing/routing_settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

namespace zavo {

namespace {

struct ModeTexts {
    RoutingMode mode;
    std::string_view raw;
    std::string_view title;
    std::string_view summary;
};

// The second column is also the form stored in JSON, so changing it makes documents saved with the
// old word fail to decode. textsOf falls back to the row at index 1, so the order of rows matters
// as well.
constexpr std::array<ModeTexts, 3> modeTexts{{
    {RoutingMode::smart, "smart", "Умный режим", "Российские ресурсы напрямую, зарубежные — через VPN."},
    {RoutingMode::full, "full", "Весь трафик", "Весь интернет-трафик через VPN, локальная сеть доступна напрямую."},
    {RoutingMode::sites, "sites", "По сайтам", "Через VPN идут только выбранные сервисы и сайты."},
}};

const ModeTexts& textsOf(RoutingMode mode) {
    for (const auto& entry : modeTexts) {
        if (entry.mode == mode) return entry;
    }
    return modeTexts[1];  // unreachable for a valid enumerator
}

// Returns string literals, which live as long as the program, so what() can pass the pointer on
// without allocating. The limit of 128 is spelled out in one text and has to change together with
// maximumCustomSites.
const char* describe(RoutingValidationError::Case kind) {
    using Case = RoutingValidationError::Case;
    switch (kind) {
        case Case::invalidDomain:
            return "Введите публичный домен, например wikipedia.org.";
        case Case::privateDomain:
            return "Локальные и служебные домены нельзя добавить в этот список.";
        case Case::duplicateSite:
            return "Этот сайт уже добавлен.";
        case Case::tooManySites:
            return "Можно добавить до 128 сайтов.";
        case Case::unknownService:
            return "Неизвестный сервис.";
        case Case::emptySitesMode:
            return "Выберите хотя бы один сервис или добавьте свой сайт.";
    }
    return "";
}

}  // namespace

std::string_view rawValue(RoutingMode mode) { return textsOf(mode).raw; }
std::string_view title(RoutingMode mode) { return textsOf(mode).title; }
std::string_view summary(RoutingMode mode) { return textsOf(mode).summary; }

// The comparison is exact: "smart" is found, "Smart" gives nothing.
std::optional<RoutingMode> routingModeFromRawValue(std::string_view raw) {
    for (const auto& entry : modeTexts) {
        if (entry.raw == raw) return entry.mode;
    }
    return std::nullopt;
}

std::string RoutingValidationError::errorDescription() const { return describe(kind_); }
const char* RoutingValidationError::what() const noexcept { return describe(kind_); }

const std::vector<std::string>& RoutingSettings::serviceIDs() {
    // Initialised once, on first use. These names must equal the catalog's service ids, because
    // the policy compiler matches by id: a name found only here would validate but select nothing.
    static const std::vector<std::string> ids{"cloudflare", "youtube", "tiktok", "instagram", "whatsapp",
                                              "telegram",   "discord", "chatgpt", "claude",   "facebook"};
    return ids;
}

RoutingSettings RoutingSettings::defaultSettings() {
    RoutingSettings settings;
    settings.mode = RoutingMode::full;
    settings.services = std::set<std::string>(serviceIDs().begin(), serviceIDs().end());
    return settings;
}

// The checks run in a fixed order: services, number of sites, names, duplicates, empty selection.
// Settings that break several rules report the first of these.
RoutingSettings RoutingSettings::validated() const {
    const auto& known = serviceIDs();
    for (const auto& service : services) {
        if (std::find(known.begin(), known.end(), service) == known.end()) {
            throw RoutingValidationError::unknownService();
        }
    }
    // The count is checked before any name, so an oversized list never costs
    // 129 normalisations.
    if (customSites.size() > maximumCustomSites) throw RoutingValidationError::tooManySites();

    std::vector<CustomSite> normalized;
    normalized.reserve(customSites.size());
    for (const auto& site : customSites) {
        normalized.push_back(CustomSite{SiteDomain::normalize(site.domain), site.enabled});
    }

    // The set holds views into the strings of `normalized`, so that vector must not change while
    // the set is in use. Comparing after normalisation makes Example.com and example.com
    // duplicates.
    std::unordered_set<std::string_view> seen;
    for (const auto& site : normalized) {
        if (!seen.insert(site.domain).second) throw RoutingValidationError::duplicateSite();
    }

    // One service is enough in this mode; without services at least one site must be enabled, so a
    // list of disabled sites is refused. The other modes accept an empty selection.
    if (mode == RoutingMode::sites && services.empty()) {
        const bool anyEnabled =
            std::any_of(normalized.begin(), normalized.end(), [](const CustomSite& s) { return s.enabled; });
        if (!anyEnabled) throw RoutingValidationError::emptySitesMode();
    }

    RoutingSettings result;
    result.mode = mode;
    result.services = services;
    result.customSites = std::move(normalized);
    return result;
}

RoutingSettings RoutingSettings::addingSite(std::string_view domain) const {
    // Normalised first so that the text can be compared with stored names in the same form.
    std::string normalized = SiteDomain::normalize(domain);
    for (const auto& site : customSites) {
        // Checked ahead of validated() so that a repeat is named as such even when the list is
        // full: with 128 sites, adding one of them again gives duplicateSite, while a new name
        // makes 129 and gives tooManySites.
        if (site.domain == normalized) throw RoutingValidationError::duplicateSite();
    }
    RoutingSettings grown = *this;
    grown.customSites.push_back(CustomSite{std::move(normalized), true});
    // Checks the old content too, so an unknown service already in the settings also blocks the
    // addition.
    return grown.validated();
}

std::string RoutingSettings::encodeJSON() const {
    nlohmann::ordered_json sites = nlohmann::ordered_json::array();
    for (const auto& site : customSites) {
        nlohmann::ordered_json object;
        object["domain"] = site.domain;
        object["enabled"] = site.enabled;
        sites.push_back(std::move(object));
    }
    nlohmann::ordered_json document;
    document["mode"] = std::string(rawValue(mode));
    // The set writes its names in byte order, not in the order of serviceIDs().
    document["services"] = services;
    document["customSites"] = std::move(sites);
    // Values built in memory may hold bytes that are not UTF-8; replacing them
    // keeps the writer from throwing (such a domain never validates anyway).
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<RoutingSettings> RoutingSettings::decodeJSON(std::string_view json) {
    const auto document = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;

    const auto mode = document.find("mode");
    const auto services = document.find("services");
    const auto sites = document.find("customSites");
    if (mode == document.end() || services == document.end() || sites == document.end()) return std::nullopt;
    // These type checks must come before the reads below, since get_ref throws when the value is
    // not a string.
    if (!mode->is_string() || !services->is_array() || !sites->is_array()) return std::nullopt;

    RoutingSettings settings;
    const auto parsedMode = routingModeFromRawValue(mode->get_ref<const std::string&>());
    if (!parsedMode) return std::nullopt;
    settings.mode = *parsedMode;

    for (const auto& service : *services) {
        if (!service.is_string()) return std::nullopt;
        // Repeated names collapse in the set, and unknown ones are kept until validated() refuses
        // them.
        settings.services.insert(service.get<std::string>());
    }
    for (const auto& site : *sites) {
        if (!site.is_object()) return std::nullopt;
        const auto domain = site.find("domain");
        const auto enabled = site.find("enabled");
        if (domain == site.end() || enabled == site.end()) return std::nullopt;
        // Types are strict here as well: 1 in place of true rejects the whole document.
        if (!domain->is_string() || !enabled->is_boolean()) return std::nullopt;
        // The domain is taken as stored, neither normalised nor checked for repeats.
        settings.customSites.push_back(CustomSite{domain->get<std::string>(), enabled->get<bool>()});
    }
    return settings;
}

}  // namespace zavo
