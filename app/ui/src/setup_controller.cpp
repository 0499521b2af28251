/*
 * Turns the activation controller's current phase into the texts and flags of the setup card. The
 * phase is not cached: each getter asks the controller again, and its onChange callback tells QML
 * when to re-read. Only the two settings flags are stored here; openSettings() and resetCard()
 * update them.
 */
#include "setup_controller.hpp"

#include "zavo/app/setup_card.hpp"

namespace zavo::ui {

using Kind = app::SystemExtensionController::PhaseKind;

SetupController::SetupController(app::SystemExtensionController& controller, Desktop& desktop, QObject* parent)
    : QObject(parent), controller_(controller), desktop_(desktop), canOpenSettings_(desktop.hasSystemSettings()) {
    // onChange holds a single callback, so assigning it elsewhere would cut this object off from
    // updates.
    controller_.onChange = [this] { emit changed(); };
}

// The callback captures this, and the controller is only referenced, so it may live longer than
// this object.
SetupController::~SetupController() { controller_.onChange = nullptr; }

bool SetupController::awaitingApproval() const { return controller_.phase().kind == Kind::awaitingApproval; }

QString SetupController::title() const {
    return QString::fromStdString(app::setupCardText(controller_.phase(), false).title);
}

QString SetupController::instructions() const {
    return QString::fromStdString(app::setupCardText(controller_.phase(), false).instructions);
}

QString SetupController::approvalNote() const {
    return QString::fromStdString(app::setupCardText(controller_.phase(), false).approvalNote);
}

QString SetupController::importApprovalNote() const {
    // true selects the import sheet's variant; the getters above pass false for the main window.
    return QString::fromStdString(app::setupCardText(controller_.phase(), true).approvalNote);
}

QString SetupController::permissionText() const {
    return controller_.phase().kind == Kind::ready
               ? QStringLiteral("VPN готов к работе.")
               : QStringLiteral("Приложение проверит разрешения автоматически при добавлении профиля или подключении.");
}

void SetupController::cancel() {
    // With no operation in progress there is no id, and the call does nothing.
    if (auto id = controller_.operationID()) controller_.cancelWaiting(*id);
}

void SetupController::openSettings() {
    // Every result but opened raises the flag, and a later success lowers it again.
    const bool unavailable = desktop_.openSystemSettings() != Desktop::OpenResult::opened;
    if (unavailable == settingsUnavailable_) return;
    settingsUnavailable_ = unavailable;
    emit changed();
}

void SetupController::resetCard() {
    const bool canOpen = desktop_.hasSystemSettings();
    // Signals only if the hint was showing or the availability of a settings application has
    // changed.
    if (!settingsUnavailable_ && canOpen == canOpenSettings_) return;
    settingsUnavailable_ = false;
    canOpenSettings_ = canOpen;
    emit changed();
}

}  // namespace zavo::ui
