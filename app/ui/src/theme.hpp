// The look the user chose: colour scheme ("system", "light", "dark") and
// text scale, kept in the app's settings under the keys the app entry and
// the settings screen share; plus the desktop's reduced-motion preference.
// QML reads it as the singleton Theme.
#pragma once

#include <QObject>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QSettings>
#include <QStringList>
#include <QVariantList>

#include "desktop.hpp"
#include "palette.hpp"

namespace zavo::ui {

class Theme : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appearance READ appearance WRITE setAppearance NOTIFY changed)
    Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY changed)
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY changed)
    Q_PROPERTY(zavo::ui::VelkoraPalette* palette READ palette NOTIFY changed)
    // Sidebar width: 210 × min(scale, 1.4), between 200 and 340.
    Q_PROPERTY(double sidebarWidth READ sidebarWidth NOTIFY changed)
    // The family every text is set in: one with true medium and semi-bold
    // faces and Cyrillic when it is installed, else the desktop's own (empty,
    // the default, in a program without a GUI).
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    // Windows may have transparent pixels (a compositor blends them): the
    // tray window then draws its own rounded, shadowed frame.
    Q_PROPERTY(bool translucentWindows READ translucentWindows CONSTANT)
    // The settings screen's pickers: [{value, title}] in order.
    Q_PROPERTY(QVariantList appearanceChoices READ appearanceChoices CONSTANT)
    Q_PROPERTY(QVariantList textScaleChoices READ textScaleChoices CONSTANT)

public:
    static constexpr const char* appearanceKey = "velkora.mac.appearance";
    static constexpr const char* textScaleKey = "velkora.mac.textScale";

    Theme(QSettings& settings, Desktop& desktop, QObject* parent = nullptr);

    QString appearance() const { return appearance_; }
    void setAppearance(const QString& appearance);
    double textScale() const { return textScale_; }
    void setTextScale(double scale);
    bool dark() const;
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool reduce);
    VelkoraPalette* palette() const { return dark() ? dark_ : light_; }
    double sidebarWidth() const;
    QString fontFamily() const { return fontFamily_; }
    bool translucentWindows() const { return translucentWindows_; }
    QVariantList appearanceChoices() const;
    QVariantList textScaleChoices() const;

    // A size in points scaled by the text scale. QML multiplies by textScale
    // instead: a binding to an invokable is not re-evaluated when it changes.
    Q_INVOKABLE double s(double points) const { return points * textScale_; }
    // Re-reads the desktop's preferences (colour scheme, reduced motion).
    Q_INVOKABLE void refreshDesktop();
    // The first of `preferred` that is installed, else the default family.
    static QString installedFamily(const QStringList& preferred);
    // "100 %" for 1.0.
    static QString scaleTitle(double scale);
    // A stored text: "light" → false, "dark" → true, anything else → none.
    static std::optional<bool> preferredDark(const QString& appearance);

signals:
    void changed();

private:
    QSettings& settings_;
    Desktop& desktop_;
    VelkoraPalette* light_;
    VelkoraPalette* dark_;
    QString appearance_;
    double textScale_ = 1.0;
    bool systemDark_ = false;
    bool reduceMotion_ = false;
    QString fontFamily_;
    bool translucentWindows_ = false;
};

}  // namespace zavo::ui
