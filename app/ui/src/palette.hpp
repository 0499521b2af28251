// The app's colour roles, one instance per colour scheme. QML reads them as
// Theme.palette.<role>.
#pragma once

#include <QColor>
#include <QObject>

namespace zavo::ui {

// Holds the colours of one scheme as read-only properties, all set in the constructor. They are
// CONSTANT and have no change signal, so QML bindings won't notice a later change to a member;
// switching between light and dark means using another instance. role() gives the same colours by
// position for code that walks through the roles.
class VelkoraPalette : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor bg MEMBER bg_ CONSTANT)
    Q_PROPERTY(QColor surface MEMBER surface_ CONSTANT)
    Q_PROPERTY(QColor elevated MEMBER elevated_ CONSTANT)
    Q_PROPERTY(QColor quiet MEMBER quiet_ CONSTANT)
    Q_PROPERTY(QColor text MEMBER text_ CONSTANT)
    Q_PROPERTY(QColor muted MEMBER muted_ CONSTANT)
    Q_PROPERTY(QColor subtle MEMBER subtle_ CONSTANT)
    Q_PROPERTY(QColor border MEMBER border_ CONSTANT)
    Q_PROPERTY(QColor inputBorder MEMBER inputBorder_ CONSTANT)
    Q_PROPERTY(QColor accent MEMBER accent_ CONSTANT)
    Q_PROPERTY(QColor accentInk MEMBER accentInk_ CONSTANT)
    Q_PROPERTY(QColor accentSoft MEMBER accentSoft_ CONSTANT)
    Q_PROPERTY(QColor ok MEMBER ok_ CONSTANT)
    Q_PROPERTY(QColor warn MEMBER warn_ CONSTANT)
    Q_PROPERTY(QColor warnBg MEMBER warnBg_ CONSTANT)
    Q_PROPERTY(QColor error MEMBER error_ CONSTANT)
    Q_PROPERTY(QColor errorBg MEMBER errorBg_ CONSTANT)
    Q_PROPERTY(QColor mustard MEMBER mustard_ CONSTANT)
    Q_PROPERTY(QColor mustardInk MEMBER mustardInk_ CONSTANT)
    Q_PROPERTY(QColor peach MEMBER peach_ CONSTANT)
    Q_PROPERTY(QColor peachInk MEMBER peachInk_ CONSTANT)
    Q_PROPERTY(QColor sky MEMBER sky_ CONSTANT)
    Q_PROPERTY(QColor skyInk MEMBER skyInk_ CONSTANT)
    Q_PROPERTY(QColor nav MEMBER nav_ CONSTANT)
    Q_PROPERTY(QColor navInk MEMBER navInk_ CONSTANT)
    Q_PROPERTY(QColor navMuted MEMBER navMuted_ CONSTANT)
    Q_PROPERTY(QColor iconFill MEMBER iconFill_ CONSTANT)
    Q_PROPERTY(bool dark MEMBER dark_ CONSTANT)

public:
    // Sizes the name and colour tables and bounds role(). Adding a role means raising this and
    // adding a property, a member, a name, a colour pair and a pointer in the constructor, all at
    // the same position.
    static constexpr int roleCount = 27;
    // The roles in their fixed order, as "#RRGGBB".
    static const char* const roleNames[roleCount];

    VelkoraPalette(bool dark, QObject* parent = nullptr);
    bool isDark() const { return dark_; }
    // Goes from index to name to property, so role(0) returns the same colour as the property bg.
    QColor role(int index) const;

private:
    bool dark_;
    // Declaration order doesn't matter to the lookup; the constructor's pointer list ties each
    // member to its index.
    QColor bg_, surface_, elevated_, quiet_, text_, muted_, subtle_, border_, inputBorder_, accent_, accentInk_,
        accentSoft_, ok_, warn_, warnBg_, error_, errorBg_, mustard_, mustardInk_, peach_, peachInk_, sky_, skyInk_,
        nav_, navInk_, navMuted_, iconFill_;
};

}  // namespace zavo::ui
