#include "preferences_controller.hpp"

namespace zavo::ui {

namespace {
QString fromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
}  // namespace

PreferencesController::PreferencesController(app::VPNManager& manager, AppController& app, QObject* parent)
    : QObject(parent), manager_(manager), preferences_(manager) {
    preferences_.onChange = [this] { emit changed(); };
    // The status decides the blocking note; a profile that appears is
    // worth a reading of what the service holds for it.
    connect(&app, &AppController::stateChanged, this, [this] {
        const bool has = manager_.configuration().has_value();
        if (has && !hadConfiguration_) reload();
        hadConfiguration_ = has;
        emit changed();
    });
}

bool PreferencesController::enabled() const {
    return manager_.configuration().has_value() && preferences_.isLoaded() && !preferences_.isWorking();
}

QString PreferencesController::message() const {
    return preferences_.message() ? QString::fromStdString(*preferences_.message()) : QString();
}

QString PreferencesController::blockingNote() const {
    const auto note = preferences_.blockingNote();
    return note ? fromUtf8(*note) : QString();
}

void PreferencesController::setAutoconnect(bool on) {
    auto values = preferences_.values();
    values.autoconnect = on;
    // A refusal leaves the switch where the service says it is.
    preferences_.set(values, [this](bool) { emit changed(); });
}

void PreferencesController::setBlockWithoutVPN(bool on) {
    auto values = preferences_.values();
    values.blockWithoutVPN = on;
    preferences_.set(values, [this](bool) { emit changed(); });
}

void PreferencesController::reload() { preferences_.load(); }

}  // namespace zavo::ui
