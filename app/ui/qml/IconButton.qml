import QtQuick
import QtQuick.Controls.Basic
import Velkora 1.0

// A square button that shows only an icon; `label` is what assistive
// technology reads.
AbstractButton {
    id: control
    property string iconName
    property string label
    property real iconSize: Theme.textScale * 16
    property color ink: Theme.palette.accent
    property bool bordered: true

    activeFocusOnTab: true
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    implicitWidth: Math.max(Theme.textScale * 32, iconSize + 16)
    implicitHeight: implicitWidth
    // Dimmed when disabled on its own; a disabled area around it dims
    // itself and everything in it evenly.
    opacity: !enabled && (!parent || parent.enabled) ? 0.4 : 1

    Accessible.role: Accessible.Button
    Accessible.name: label
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            name: control.iconName
            size: control.iconSize
            color: control.ink
        }
    }
    background: Rectangle {
        radius: 8
        color: control.down ? Theme.palette.accentSoft
             : control.hovered ? Theme.palette.quiet
             : control.bordered ? Theme.palette.elevated : "transparent"
        border.width: control.bordered ? 1 : 0
        border.color: Theme.palette.inputBorder
        FocusRing { target: control; baseRadius: 8 }
    }
}
