/*
 * Keeps an editable draft of the routing choice apart from the app's saved state. load() copies
 * the saved state into the members, the setters change only those members and emit changed(), and
 * save() checks the draft and passes it to the manager. useIPRules_ decides which half counts:
 * draft_ with its mode, services and sites, or ipMode_ with routes_. bypass_ applies to both.
 * Editing permission, the hint and the saved notice are read live from the app state instead of
 * the draft.
 */
#include "routing_controller.hpp"

#include <QVariantMap>

#include "zavo/app/routing_choice.hpp"

namespace zavo::ui {

namespace {

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The rows' own descriptions (shorter than the settings' summaries).
const char* rowDescription(RoutingMode mode) {
    switch (mode) {
    case RoutingMode::smart: return "Российские ресурсы напрямую, зарубежные — через VPN.";
    case RoutingMode::full: return "Весь интернет через VPN.";
    case RoutingMode::sites: return "Через VPN идут только выбранные сервисы и сайты.";
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // when a new mode is left out of the switch.
    return "";
}

const char* iconOf(RoutingMode mode) {
    switch (mode) {
    case RoutingMode::smart: return "smart";
    case RoutingMode::full: return "globe";
    case RoutingMode::sites: return "sites";
    }
    return "globe";
}

}  // namespace

RoutingController::RoutingController(AppController& app, ServiceLoader loadServices, QObject* parent)
    : QObject(parent), app_(app), loadServices_(std::move(loadServices)) {
    // An empty loader is replaced here, so load() can call it without a check.
    if (!loadServices_) loadServices_ = [] { return RoutingCatalog::serviceInfos(); };
    // Only re-announces the properties; the draft isn't reloaded, so unsaved edits survive a
    // change of app state.
    connect(&app_, &AppController::stateChanged, this, &RoutingController::changed);
}

QString RoutingController::savedNotice() const { return qs(app::savedNotice(app_.state())); }

QVariantList RoutingController::modes() const {
    QVariantList rows;
    for (RoutingMode mode : allRoutingModes)
        rows.push_back(QVariantMap{{"mode", qs(rawValue(mode))},
                                   {"title", qs(title(mode))},
                                   {"summary", QString::fromUtf8(rowDescription(mode))},
                                   {"icon", iconOf(mode)},
                                   {"selected", !useIPRules_ && draft_.mode == mode}});
    return rows;
}

QVariantList RoutingController::services() const {
    QVariantList rows;
    for (const auto& service : services_)
        rows.push_back(QVariantMap{{"id", qs(service.id)},
                                   {"title", qs(service.title)},
                                   {"on", draft_.services.count(service.id) > 0}});
    return rows;
}

QVariantList RoutingController::sites() const {
    QVariantList rows;
    for (const auto& site : draft_.customSites)
        rows.push_back(QVariantMap{{"domain", qs(site.domain)}, {"enabled", site.enabled}});
    return rows;
}

void RoutingController::setNewDomain(const QString& domain) {
    // Writing back an equal value stops here, which keeps a two-way QML binding from signalling in
    // circles; the other property setters do the same.
    if (domain == newDomain_) return;
    newDomain_ = domain;
    emit changed();
}

void RoutingController::setBypass(bool bypass) {
    if (bypass == bypass_) return;
    bypass_ = bypass;
    emit changed();
}

void RoutingController::setAdvanced(bool advanced) {
    if (advanced == advanced_) return;
    advanced_ = advanced;
    emit changed();
}

void RoutingController::setUseIPRules(bool use) {
    if (use == useIPRules_) return;
    useIPRules_ = use;
    emit changed();
}

QString RoutingController::ipMode() const { return qs(rawValue(ipMode_)); }

void RoutingController::setIpMode(const QString& mode) {
    // Any text other than "excludeSelected" counts as includeOnly.
    const SplitTunnelMode next =
        mode == QLatin1String("excludeSelected") ? SplitTunnelMode::excludeSelected : SplitTunnelMode::includeOnly;
    if (next == ipMode_) return;
    ipMode_ = next;
    emit changed();
}

QVariantList RoutingController::ipModeChoices() const {
    return {QVariantMap{{"value", "includeOnly"}, {"title", QStringLiteral("Только выбранные IP-сети через VPN")}},
            QVariantMap{{"value", "excludeSelected"}, {"title", QStringLiteral("Выбранные IP-сети напрямую")}}};
}

void RoutingController::setRoutes(const QString& routes) {
    if (routes == routes_) return;
    routes_ = routes;
    emit changed();
}

bool RoutingController::editingEnabled() const {
    const auto& state = app_.state();
    // All three must hold: no operation running, the VPN not active, and a configuration present.
    // save() tests this again.
    return !state.isWorking && !app::isActive(state.status) && state.isConfigured;
}

QString RoutingController::hint() const {
    const auto hint = app::routingHint(app_.state());
    return hint ? qs(*hint) : QString();
}

void RoutingController::load() {
    const auto& state = app_.state();
    // Without a saved routing the draft starts from the defaults, even when IP rules are what is
    // in force.
    draft_ = state.routing.value_or(RoutingSettings::defaultSettings());
    bypass_ = state.bypassLocalNetworks;
    // IP rules count as the saved choice only if there is no routing and the route mode isn't
    // fullVPN. No routing with includeOnly gives true and opens the advanced part; no routing with
    // fullVPN gives false and shows the default draft.
    useIPRules_ = !state.routing && state.routeMode != SplitTunnelMode::fullVPN;
    advanced_ = useIPRules_;
    // fullVPN has no entry in the picker, so it falls back to includeOnly.
    ipMode_ = state.routeMode == SplitTunnelMode::excludeSelected ? SplitTunnelMode::excludeSelected
                                                                   : SplitTunnelMode::includeOnly;
    // One route per line, the form in which save() splits the text again.
    QStringList lines;
    for (const auto& route : state.selectedRoutes) lines << qs(route.description());
    routes_ = lines.join(QLatin1Char('\n'));
    error_.clear();
    try {
        // If the loader throws, the assignment never happens: services_ keeps its previous
        // content, error_ gets the reason, and the rest of the loaded draft still stands.
        services_ = loadServices_();
    } catch (const RoutingCatalogError& failure) {
        error_ = qs(failure.errorDescription());
    }
    emit changed();
}

void RoutingController::chooseMode(const QString& mode) {
    const auto chosen = routingModeFromRawValue(mode.toStdString());
    if (!chosen) return;
    draft_.mode = *chosen;
    // A mode and IP rules exclude each other, so picking a mode switches the rules off; the typed
    // routes are kept.
    useIPRules_ = false;
    error_.clear();
    emit changed();
}

void RoutingController::setService(const QString& id, bool on) {
    if (on) draft_.services.insert(id.toStdString());
    else draft_.services.erase(id.toStdString());
    emit changed();
}

void RoutingController::fail(const std::string& description) {
    error_ = qs(description);
    emit changed();
}

void RoutingController::addDomain() {
    try {
        // addingSite() returns new settings, so when it throws, draft_ is unchanged and the typed
        // text stays for correction.
        draft_ = draft_.addingSite(newDomain_.toStdString());
        newDomain_.clear();
        error_.clear();
        emit changed();
    } catch (const RoutingValidationError& failure) {
        fail(failure.errorDescription());
    }
}

void RoutingController::removeSite(const QString& domain) {
    auto& sites = draft_.customSites;
    // Compares the stored domain exactly, so callers should pass the string that sites() gave
    // them; an unknown one changes nothing.
    const auto it = std::find_if(sites.begin(), sites.end(),
                                 [name = domain.toStdString()](const CustomSite& site) { return site.domain == name; });
    if (it == sites.end()) return;
    sites.erase(it);
    emit changed();
}

void RoutingController::setSiteEnabled(const QString& domain, bool enabled) {
    for (auto& site : draft_.customSites) {
        if (site.domain != domain.toStdString()) continue;
        site.enabled = enabled;
        emit changed();
        return;
    }
}

void RoutingController::save() {
    // The state may have changed since the button was drawn, for instance by connecting from
    // elsewhere.
    if (!editingEnabled()) return;
    app::RoutingChoice choice;
    if (useIPRules_) {
        auto result = app::ipRulesChoice(ipMode_, app::splitRouteLines(routes_.toStdString()), bypass_);
        // A string in the result is the error text; it ends the save before the manager is called.
        if (auto* failure = std::get_if<std::string>(&result)) return fail(*failure);
        choice = std::get<app::RoutingChoice>(std::move(result));
    } else {
        try {
            // Only in sites mode: in the other modes a leftover entry neither blocks the save nor
            // joins the list.
            if (draft_.mode == RoutingMode::sites && !newDomain_.trimmed().isEmpty()) {
                // A typed but not yet added site is added by saving.
                draft_ = draft_.addingSite(newDomain_.toStdString());
                newDomain_.clear();
            }
            // The checked settings replace the draft, so the screen shows exactly what is handed
            // over.
            draft_ = draft_.validated();
        } catch (const RoutingValidationError& failure) {
            return fail(failure.errorDescription());
        }
        // The policy stays fullVPN here, and the mode, services and sites travel in
        // choice.routing. load() relies on that: a saved routing turns useIPRules_ off whatever
        // the route mode.
        choice.policy.mode = SplitTunnelMode::fullVPN;
        choice.policy.bypassLocalNetworks = bypass_;
        choice.routing = draft_;
    }
    error_.clear();
    emit changed();
    // The manager outlives every screen; the message is its own.
    auto& manager = app_.manager();
    // Captures the manager and not this, so the callback never touches the controller.
    manager.savePolicy(std::move(choice.policy), std::move(choice.routing), [&manager](bool saved) {
        if (saved) manager.setMessage(std::string(app::routingSavedText));
    });
}

}  // namespace zavo::ui
