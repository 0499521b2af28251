// Everything the QML screens talk to, built over one VPN manager, and its
// installation into a QML engine: the singletons App, Theme, Routing,
// Importer, Setup, Preferences and Wording of the module "Velkora", and the "icon" image
// provider. Wording holds the Linux texts of the replacement table
// (zavo/common/linux_wording.hpp) by row key, so QML never retypes them.
#pragma once

#include <memory>

#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QSettings>

#include "app_controller.hpp"
#include "desktop.hpp"
#include "import_controller.hpp"
#include "protection_controller.hpp"
#include "preferences_controller.hpp"
#include "routing_controller.hpp"
#include "setup_controller.hpp"
#include "theme.hpp"

namespace zavo::ui {

class UiContext {
public:
    UiContext(app::VPNManager& manager, app::MainExecutor& executor, Desktop& desktop, QSettings& settings,
              const BundleInfo& appBundle, RoutingController::ServiceLoader loadServices = {});
    ~UiContext();

    // Registers the singletons (once per process) and adds the image provider.
    void install(QQmlEngine& engine);

    AppController& app() { return *app_; }
    Theme& theme() { return *theme_; }
    RoutingController& routing() { return *routing_; }
    ImportController& importer() { return *importer_; }
    SetupController& setup() { return *setup_; }
    ProtectionController& protection() { return *protection_; }
    PreferencesController& preferences() { return *preferences_; }

    // A QML file of the app from the resources. The gallery and tests may
    // take it from ZAVO_UI_QML_DIR instead (screens worked on without a
    // rebuild); the app never does, or anyone could run code as the app.
    static QUrl qmlUrl(const QString& file, bool allowOverride = false);

private:
    std::unique_ptr<AppController> app_;
    std::unique_ptr<Theme> theme_;
    std::unique_ptr<RoutingController> routing_;
    std::unique_ptr<ImportController> importer_;
    std::unique_ptr<SetupController> setup_;
    std::unique_ptr<ProtectionController> protection_;
    std::unique_ptr<PreferencesController> preferences_;
    std::unique_ptr<QQmlPropertyMap> wording_;
};

}  // namespace zavo::ui
