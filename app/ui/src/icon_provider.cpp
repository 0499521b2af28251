/*
 * Supplies QML with icons drawn from SVG resources in any requested colour and size.
 * requestImage() splits the id into name and colour and picks a side length, and render() checks
 * the name against the list, draws the shape and tints it. controlIcon() translates the
 * presentation's symbol names into names from that same list.
 */
#include "icon_provider.hpp"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace zavo::ui {

IconProvider::IconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

// Also serves as the list of permitted names in render(), so a new SVG stays invisible until it is
// added here. The local static is initialised once, even with several threads calling.
const QStringList& IconProvider::names() {
    static const QStringList all = {
        "connect", "routes",  "profile", "nodes",   "people",        "device",         "organisation",
        "recovery", "journal", "diagnostics", "import", "sites",     "settings",       "access",
        "overview", "location", "timer", "signal",  "wifi",          "battery",        "search",
        "plus",    "check",   "close",   "arrow-right", "arrow-up-right", "chevron",   "expand",
        "refresh", "info",    "warning", "play",    "window",        "minimize",       "qr",
        "clipboard", "phone", "laptop",  "account", "smart",         "globe",          "network-unavailable",
        "add-person", "verified", "lock", "quit", "velkora-mark"};
    return all;
}

QString IconProvider::controlIcon(const QString& systemImage) {
    if (systemImage == QLatin1String("plus")) return QStringLiteral("import");
    if (systemImage == QLatin1String("wifi.slash")) return QStringLiteral("network-unavailable");
    if (systemImage == QLatin1String("clock") || systemImage == QLatin1String("clock.fill")) return QStringLiteral("timer");
    if (systemImage == QLatin1String("arrow.clockwise") || systemImage == QLatin1String("arrow.triangle.2.circlepath"))
        return QStringLiteral("recovery");
    // Symbols without a case of their own get the connect icon, so the control is never left
    // without one.
    return QStringLiteral("connect");
}

QImage IconProvider::render(const QString& name, const QColor& colour, int side) {
    // Checked before the name enters a resource path and before memory is allocated; at the limit
    // of 1024 the image takes 4 MiB. Failures return a null image.
    if (!names().contains(name) || side <= 0 || side > 1024) return {};
    QSvgRenderer renderer(QStringLiteral(":/velkora/icons/%1.svg").arg(name));
    if (!renderer.isValid()) return {};
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, side, side));
    // SourceIn keeps the alpha already drawn and replaces the colour: a half-transparent edge
    // pixel stays half transparent in the new colour. The SVG's own colours therefore don't
    // matter.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
    return image;
}

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    // id: "<name>/<colour>"; the colour is hex digits without "#" (a "#"
    // would end the URL's path), "rrggbb" or "aarrggbb".
    const int slash = id.indexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? id : id.left(slash);
    QColor colour = slash < 0 ? QColor(Qt::black) : QColor(QLatin1Char('#') + id.mid(slash + 1));
    // Malformed hex digits fall back to black, just as an id without a slash does.
    if (!colour.isValid()) colour = Qt::black;
    // Icons are square, so the longer side counts: 16 by 32 gives 32. Without a valid requested
    // size the side is 24.
    const int side = requestedSize.isValid() ? std::max(requestedSize.width(), requestedSize.height()) : 24;
    QImage image = render(name, colour, side);
    if (size) *size = image.size();
    return image;
}

}  // namespace zavo::ui
