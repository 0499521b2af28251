#include "theme.hpp"

#include <algorithm>
#include <cmath>

#include <QFontDatabase>
#include <QGuiApplication>

namespace zavo::ui {

namespace {

// Below or above these a stored scale would make the window unusable (a
// hand-edited 0 hides every text); everything between is honoured as stored.
constexpr double kMinimumScale = 0.5;
constexpr double kMaximumScale = 3.0;

double readScale(const QVariant& stored) {
    bool ok = false;
    const double value = stored.toDouble(&ok);
    if (!ok || !std::isfinite(value) || value <= 0) return 1.0;
    return std::clamp(value, kMinimumScale, kMaximumScale);
}

}  // namespace

Theme::Theme(QSettings& settings, Desktop& desktop, QObject* parent)
    : QObject(parent),
      settings_(settings),
      desktop_(desktop),
      light_(new VelkoraPalette(false, this)),
      dark_(new VelkoraPalette(true, this)) {
    appearance_ = settings_.value(appearanceKey, QStringLiteral("system")).toString();
    textScale_ = readScale(settings_.value(textScaleKey, 1.0));
    systemDark_ = desktop_.prefersDarkScheme();
    reduceMotion_ = desktop_.prefersReducedMotion();
    // Inter has every weight the screens use (regular, medium, semi-bold,
    // bold); the common desktop families fall back to regular or bold for
    // the two in between, which flattens the titles and labels.
    fontFamily_ = installedFamily({QStringLiteral("Inter")});
    translucentWindows_ = desktop_.composited();
}

QString Theme::installedFamily(const QStringList& preferred) {
    // Fonts are a matter of the GUI: a program without one (the controller
    // tests) has no font database and shows no text.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return {};
    const QStringList installed = QFontDatabase::families();
    for (const auto& family : preferred)
        if (installed.contains(family, Qt::CaseInsensitive)) return family;
    return QGuiApplication::font().family();
}

void Theme::setAppearance(const QString& appearance) {
    if (appearance == appearance_) return;
    appearance_ = appearance;
    settings_.setValue(appearanceKey, appearance_);
    emit changed();
}

void Theme::setTextScale(double scale) {
    const double next = readScale(scale);
    if (next == textScale_) return;
    textScale_ = next;
    settings_.setValue(textScaleKey, textScale_);
    emit changed();
}

std::optional<bool> Theme::preferredDark(const QString& appearance) {
    if (appearance == QLatin1String("light")) return false;
    if (appearance == QLatin1String("dark")) return true;
    return std::nullopt;
}

bool Theme::dark() const { return preferredDark(appearance_).value_or(systemDark_); }

void Theme::setReduceMotion(bool reduce) {
    if (reduce == reduceMotion_) return;
    reduceMotion_ = reduce;
    emit changed();
}

void Theme::refreshDesktop() {
    const bool dark = desktop_.prefersDarkScheme();
    const bool reduce = desktop_.prefersReducedMotion();
    if (dark == systemDark_ && reduce == reduceMotion_) return;
    systemDark_ = dark;
    reduceMotion_ = reduce;
    emit changed();
}

double Theme::sidebarWidth() const { return std::clamp(210.0 * std::min(textScale_, 1.4), 200.0, 340.0); }

QString Theme::scaleTitle(double scale) {
    return QString::number(static_cast<int>(std::lround(scale * 100))) + QStringLiteral(" %");
}

QVariantList Theme::appearanceChoices() const {
    return {QVariantMap{{"value", "system"}, {"title", QStringLiteral("Системное")}},
            QVariantMap{{"value", "light"}, {"title", QStringLiteral("Светлое")}},
            QVariantMap{{"value", "dark"}, {"title", QStringLiteral("Тёмное")}}};
}

QVariantList Theme::textScaleChoices() const {
    QVariantList choices;
    for (double scale : {1.0, 1.25, 1.5, 2.0}) choices.push_back(QVariantMap{{"value", scale}, {"title", scaleTitle(scale)}});
    return choices;
}

}  // namespace zavo::ui
