/*
 * Builds the controllers over one VPN manager and publishes them to QML as singletons. The
 * constructor makes the AppController first, because routing, import and preferences are built on
 * it, and fills the Wording map; install() then registers the objects and gives the engine its
 * icons. The context keeps ownership of the singletons, so it has to outlive the engine that uses
 * them.
 */
#include "ui_context.hpp"

#include "icon_provider.hpp"
#include "zavo/common/linux_wording.hpp"

namespace zavo::ui {

UiContext::UiContext(app::VPNManager& manager, app::MainExecutor& executor, Desktop& desktop, QSettings& settings,
                     const BundleInfo& appBundle, RoutingController::ServiceLoader loadServices)
    : app_(std::make_unique<AppController>(manager, executor, appBundle)),
      theme_(std::make_unique<Theme>(settings, desktop)),
      routing_(std::make_unique<RoutingController>(*app_, std::move(loadServices))),
      importer_(std::make_unique<ImportController>(*app_, executor, desktop)),
      setup_(std::make_unique<SetupController>(manager.systemExtension(), desktop)),
      protection_(std::make_unique<ProtectionController>(manager, executor)),
      preferences_(std::make_unique<PreferencesController>(manager, *app_)),
      wording_(std::make_unique<QQmlPropertyMap>()) {
    for (const auto& row : wording::table)
        wording_->insert(QString::fromUtf8(row.key.data(), static_cast<qsizetype>(row.key.size())),
                         QString::fromUtf8(row.text.data(), static_cast<qsizetype>(row.text.size())));
    wording_->insert(QStringLiteral("versionSuffix"), QString::fromStdString(wording::versionSuffixText()));
    // No key can be added from here on, so the table and the version suffix both go in before it.
    wording_->freeze();
}

UiContext::~UiContext() = default;

QUrl UiContext::qmlUrl(const QString& file, bool allowOverride) {
    // The variable is read only with the override allowed; unset or empty, it leaves the file to
    // come from the resources.
    const QString directory = allowOverride ? qEnvironmentVariable("ZAVO_UI_QML_DIR") : QString();
    if (!directory.isEmpty()) return QUrl::fromLocalFile(directory + QLatin1Char('/') + file);
    return QUrl(QStringLiteral("qrc:/velkora/qml/") + file);
}

void UiContext::install(QQmlEngine& engine) {
    // QML types are registered for the whole process, not for an engine: a later install() leaves
    // the first context's objects in place.
    static bool registered = false;
    if (!registered) {
        registered = true;
        qmlRegisterSingletonInstance("Velkora", 1, 0, "App", app_.get());
        qmlRegisterSingletonInstance("Velkora", 1, 0, "Theme", theme_.get());
        qmlRegisterSingletonInstance("Velkora", 1, 0, "Routing", routing_.get());
        qmlRegisterSingletonInstance("Velkora", 1, 0, "Importer", importer_.get());
        qmlRegisterSingletonInstance("Velkora", 1, 0, "Setup", setup_.get());
        qmlRegisterSingletonInstance("Velkora", 1, 0, "Protection", protection_.get());
        qmlRegisterSingletonInstance("Velkora", 1, 0, "Preferences", preferences_.get());
        qmlRegisterSingletonInstance("Velkora", 1, 0, "Wording", wording_.get());
        qmlRegisterUncreatableType<VelkoraPalette>("Velkora", 1, 0, "VelkoraPalette", QStringLiteral("read Theme.palette"));
    }
    // Outside the guard because a provider belongs to one engine, which takes ownership of it and
    // deletes it.
    engine.addImageProvider(QStringLiteral("icon"), new IconProvider);
}

}  // namespace zavo::ui
