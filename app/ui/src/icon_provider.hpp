// Draws the app's monochrome icons in any colour: "image://icon/<name>/<rrggbb>"
// renders :/velkora/icons/<name>.svg and keeps its shape, painted in the
// colour (the SVGs are drawn in black; every opaque pixel takes the tint).
#pragma once

#include <QQuickImageProvider>
#include <QStringList>

namespace zavo::ui {

class IconProvider : public QQuickImageProvider {
public:
    IconProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // The 46 icon names in order, then the brand mark.
    static const QStringList& names();
    // The icon for a platform symbol name of the connection control.
    static QString controlIcon(const QString& systemImage);
    // The picture of `name` tinted with `colour`, `side` pixels square; a
    // null image for an unknown name.
    static QImage render(const QString& name, const QColor& colour, int side);
};

}  // namespace zavo::ui
