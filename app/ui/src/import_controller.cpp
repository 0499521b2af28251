/*
 * Both import entry points wrap their reader in a Source and go through importPayload(), which
 * runs the two asynchronous stages in order: read the text, then let the manager import it. busy_
 * stays true across both, so a second import, reset() and close() are ignored until one of the end
 * paths clears it. Callbacks hold a weak_ptr to alive_, which expires with the controller, and
 * test it before touching any member.
 */
#include "import_controller.hpp"

namespace zavo::ui {

ImportController::ImportController(AppController& app, app::MainExecutor& executor, Desktop& desktop, QObject* parent)
    : QObject(parent), app_(app), executor_(executor), desktop_(desktop) {
    // sourcesEnabled() also depends on the manager's state, so app changes must re-notify the
    // sheet's properties.
    connect(&app_, &AppController::stateChanged, this, &ImportController::changed);
}

void ImportController::reset() {
    if (busy_) return;
    error_.clear();
    emit changed();
}

void ImportController::selectFile() {
    std::weak_ptr<bool> alive = alive_;
    desktop_.chooseProfileFile([this, alive](QString path) {
        if (alive.lock()) importFile(path);
    });
}

void ImportController::importFile(const QString& path) {
    importPayload([this, path = std::filesystem::path(path.toStdString())](auto done) {
        app::ProfileImporter::readFile(executor_, path, std::move(done));
    });
}

void ImportController::importClipboard() {
    // The clipboard is read here on the main thread; decoding runs off it.
    importPayload([this](auto done) {
        // This runs only once importPayload() has passed its checks, so a refused import never
        // reads the clipboard.
        app::ProfileImporter::readClipboard(executor_, desktop_.readClipboard(), std::move(done));
    });
}

void ImportController::close() {
    if (!busy_) app_.setShowImport(false);
}

void ImportController::importPayload(Source source) {
    auto& manager = app_.manager();
    if (busy_) return;
    // The buttons are disabled in these states; a sheet left open while the
    // VPN got connected from the tray says nothing.
    if (manager.isWorking() || manager.isActive()) return;
    error_.clear();
    // Cleared so that a message left from earlier can't be shown below as this import's error.
    manager.setMessage(std::nullopt);
    busy_ = true;
    emit changed();

    std::weak_ptr<bool> alive = alive_;
    source([this, alive](app::ProfileImporter::Result result) {
        if (!alive.lock()) return;
        // Any result other than text ends in the same fixed failure wording, and the manager is
        // never called.
        if (!std::holds_alternative<std::string>(result)) {
            error_ = QString::fromUtf8(app::ProfileImporter::readFailureText.data(),
                                       static_cast<qsizetype>(app::ProfileImporter::readFailureText.size()));
            busy_ = false;
            emit changed();
            return;
        }
        app_.manager().importProfile(std::get<std::string>(std::move(result)), [this, alive](bool ok) {
            if (!alive.lock()) return;
            auto& vpn = app_.manager();
            if (ok) {
                // close() would do nothing here, because busy_ is still true.
                app_.setShowImport(false);
            } else {
                // The failure text moves from the manager to the sheet, so it isn't shown in both;
                // without a message error_ stays empty.
                error_ = QString::fromStdString(vpn.message().value_or(std::string()));
                vpn.setMessage(std::nullopt);
            }
            busy_ = false;
            emit changed();
        });
    });
}

}  // namespace zavo::ui
