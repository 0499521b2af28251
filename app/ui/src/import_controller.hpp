// The import sheet: one source at a time (a chosen file or the clipboard)
// turned into profile text off the main thread, then handed to the VPN
// manager's import. A failure stays on the sheet; success closes it. QML
// reads it as the singleton Importer.
#pragma once

#include <QObject>
#include <QString>

#include "app_controller.hpp"
#include "desktop.hpp"
#include "zavo/app/profile_importer.hpp"

namespace zavo::ui {

class ImportController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    // The two source buttons.
    Q_PROPERTY(bool sourcesEnabled READ sourcesEnabled NOTIFY changed)

public:
    ImportController(AppController& app, app::MainExecutor& executor, Desktop& desktop, QObject* parent = nullptr);

    bool busy() const { return busy_; }
    QString error() const { return error_; }
    bool hasError() const { return !error_.isEmpty(); }
    bool sourcesEnabled() const { return !busy_ && !app_.manager().isWorking(); }

    // The sheet opened: its state starts fresh.
    Q_INVOKABLE void reset();
    // Shows the file picker; a chosen file is imported.
    Q_INVOKABLE void selectFile();
    Q_INVOKABLE void importFile(const QString& path);
    Q_INVOKABLE void importClipboard();
    // Closes the sheet unless an import runs.
    Q_INVOKABLE void close();

signals:
    void changed();

private:
    using Source = std::function<void(std::function<void(app::ProfileImporter::Result)>)>;
    void importPayload(Source source);

    AppController& app_;
    app::MainExecutor& executor_;
    Desktop& desktop_;
    bool busy_ = false;
    QString error_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zavo::ui
