import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// The app's push button. Variants: "bordered" (neutral), "prominent" (filled
// accent), "destructive" (bordered, error ink), "destructiveProminent"
// (filled error) and "plain" (text only, like a link).
Button {
    id: control
    property string variant: "bordered"
    property string iconName: ""
    property real textSize: 13
    property real minHeight: 32
    property string toolTipText: ""
    property bool centered: true
    // Put the icon after the title (links that lead somewhere).
    property bool iconAfter: false

    readonly property bool filled: variant === "prominent" || variant === "destructiveProminent"
    readonly property color ink: {
        switch (variant) {
        case "prominent": return Theme.palette.accentInk
        case "destructiveProminent": return Theme.palette.errorBg
        case "destructive": return Theme.palette.error
        case "plain": return Theme.palette.accent
        default: return Theme.palette.text
        }
    }

    activeFocusOnTab: true
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    font.pixelSize: Theme.textScale * textSize
    leftPadding: variant === "plain" ? 4 : Theme.textScale * 14
    rightPadding: variant === "plain" ? 4 : Theme.textScale * 14
    topPadding: variant === "plain" ? 2 : Theme.textScale * 7
    bottomPadding: variant === "plain" ? 2 : Theme.textScale * 7
    implicitHeight: Math.max(minHeight, implicitContentHeight + topPadding + bottomPadding)
    // Dimmed when disabled on its own; a disabled area around it dims
    // itself and everything in it evenly.
    opacity: !enabled && (!parent || parent.enabled) ? 0.45 : 1

    Accessible.name: text
    Accessible.description: toolTipText

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        RowLayout {
            id: row
            layoutDirection: control.iconAfter ? Qt.RightToLeft : Qt.LeftToRight
            spacing: Theme.textScale * 7
            width: Math.min(implicitWidth, parent.width)
            x: control.centered ? (parent.width - width) / 2 : 0
            anchors.verticalCenter: parent.verticalCenter
            Icon {
                name: control.iconName
                size: Theme.textScale * (control.textSize + 3)
                color: control.ink
                visible: control.iconName.length > 0
                Layout.alignment: Qt.AlignVCenter
            }
            VText {
                text: control.text
                size: control.textSize
                weight: control.filled ? Font.DemiBold : Font.Medium
                color: control.ink
                font.underline: control.variant === "plain" && control.hovered
                horizontalAlignment: control.centered ? Text.AlignHCenter : Text.AlignLeft
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
            }
        }
    }

    ToolTip {
        id: tip
        visible: control.toolTipText.length > 0 && control.hovered
        delay: 600
        text: control.toolTipText
        padding: Theme.textScale * 6
        contentItem: VText {
            text: tip.text
            size: 12
            color: Theme.palette.navInk
        }
        background: Rectangle {
            radius: 6
            color: Theme.palette.nav
        }
    }

    background: Rectangle {
        implicitWidth: 40
        implicitHeight: control.minHeight
        radius: 8
        visible: control.variant !== "plain" || control.visualFocus
        color: {
            if (control.variant === "plain") return "transparent"
            if (control.filled) {
                var base = control.variant === "prominent" ? Theme.palette.accent : Theme.palette.error
                if (control.down) return Qt.darker(base, Theme.palette.dark ? 1.12 : 1.25)
                if (control.hovered) return Qt.darker(base, Theme.palette.dark ? 1.05 : 1.12)
                return base
            }
            if (control.down) return Theme.palette.accentSoft
            if (control.hovered) return Theme.palette.quiet
            return Theme.palette.elevated
        }
        border.width: control.filled || control.variant === "plain" ? 0 : 1
        border.color: control.variant === "destructive" ? Theme.palette.error : Theme.palette.inputBorder

        FocusRing { target: control; baseRadius: 8 }
    }
}
