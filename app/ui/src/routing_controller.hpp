// The routing screen: a local draft of the routing choice (a mode with
// services and sites, or IP rules instead), loaded from the saved state each
// time the screen appears and stored only by save(). QML reads it as the
// singleton Routing.
#pragma once

#include <functional>
#include <vector>

#include <QObject>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QString>
#include <QVariantList>

#include "app_controller.hpp"
#include "zavo/routing/routing_catalog.hpp"

namespace zavo::ui {

class RoutingController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString savedNotice READ savedNotice NOTIFY changed)
    // [{mode, title, summary, icon, selected}] in the order smart, full, sites.
    Q_PROPERTY(QVariantList modes READ modes NOTIFY changed)
    Q_PROPERTY(bool showSites READ showSites NOTIFY changed)
    // [{id, title, on}] in catalog order.
    Q_PROPERTY(QVariantList services READ services NOTIFY changed)
    // [{domain, enabled}] in list order.
    Q_PROPERTY(QVariantList sites READ sites NOTIFY changed)
    Q_PROPERTY(QString newDomain READ newDomain WRITE setNewDomain NOTIFY changed)
    Q_PROPERTY(bool canAddDomain READ canAddDomain NOTIFY changed)
    Q_PROPERTY(QString domainPlaceholder READ domainPlaceholder CONSTANT)
    Q_PROPERTY(bool bypass READ bypass WRITE setBypass NOTIFY changed)
    Q_PROPERTY(bool advanced READ advanced WRITE setAdvanced NOTIFY changed)
    Q_PROPERTY(bool useIPRules READ useIPRules WRITE setUseIPRules NOTIFY changed)
    // "includeOnly" or "excludeSelected".
    Q_PROPERTY(QString ipMode READ ipMode WRITE setIpMode NOTIFY changed)
    // [{value, title}] for the IP-rule mode picker.
    Q_PROPERTY(QVariantList ipModeChoices READ ipModeChoices CONSTANT)
    Q_PROPERTY(QString routes READ routes WRITE setRoutes NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    // The editing area and the save button.
    Q_PROPERTY(bool editingEnabled READ editingEnabled NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)

public:
    using ServiceLoader = std::function<std::vector<RoutingService>()>;

    // `loadServices` throws RoutingCatalogError when the catalog is damaged
    // or missing; by default the process's catalog is read.
    RoutingController(AppController& app, ServiceLoader loadServices = {}, QObject* parent = nullptr);

    QString savedNotice() const;
    QVariantList modes() const;
    bool showSites() const { return !useIPRules_ && draft_.mode == RoutingMode::sites; }
    QVariantList services() const;
    QVariantList sites() const;
    QString newDomain() const { return newDomain_; }
    void setNewDomain(const QString& domain);
    bool canAddDomain() const { return !newDomain_.trimmed().isEmpty(); }
    QString domainPlaceholder() const { return QStringLiteral("Например, wikipedia.org"); }
    bool bypass() const { return bypass_; }
    void setBypass(bool bypass);
    bool advanced() const { return advanced_; }
    void setAdvanced(bool advanced);
    bool useIPRules() const { return useIPRules_; }
    void setUseIPRules(bool use);
    QString ipMode() const;
    void setIpMode(const QString& mode);
    QVariantList ipModeChoices() const;
    QString routes() const { return routes_; }
    void setRoutes(const QString& routes);
    QString error() const { return error_; }
    bool hasError() const { return !error_.isEmpty(); }
    bool editingEnabled() const;
    QString hint() const;
    const RoutingSettings& draft() const { return draft_; }

    // The screen appeared: the draft starts from the saved state.
    Q_INVOKABLE void load();
    Q_INVOKABLE void chooseMode(const QString& mode);
    Q_INVOKABLE void setService(const QString& id, bool on);
    Q_INVOKABLE void addDomain();
    Q_INVOKABLE void removeSite(const QString& domain);
    Q_INVOKABLE void setSiteEnabled(const QString& domain, bool enabled);
    Q_INVOKABLE void save();

signals:
    void changed();

private:
    void fail(const std::string& description);

    AppController& app_;
    ServiceLoader loadServices_;
    RoutingSettings draft_ = RoutingSettings::defaultSettings();
    std::vector<RoutingService> services_;
    QString newDomain_;
    bool bypass_ = true;
    bool useIPRules_ = false;
    bool advanced_ = false;
    SplitTunnelMode ipMode_ = SplitTunnelMode::includeOnly;
    QString routes_;
    QString error_;
};

}  // namespace zavo::ui
