import QtQuick
import QtQuick.Controls.Basic
import Velkora 1.0

// A full-width row of the tray window, highlighted under the pointer. Laid
// out with anchors only: the tray window is sized before it is first shown,
// when layouts have not run yet.
AbstractButton {
    id: control
    property string iconName

    activeFocusOnTab: true
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    leftPadding: 10
    rightPadding: 10
    topPadding: Theme.textScale * 7
    bottomPadding: Theme.textScale * 7
    implicitHeight: Math.max(30, label.implicitHeight + topPadding + bottomPadding)

    readonly property color ink: hovered ? Theme.palette.accentInk : Theme.palette.text

    Accessible.role: Accessible.MenuItem
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Item {
        Icon {
            id: glyph
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            name: control.iconName
            size: Theme.textScale * 15
            color: control.hovered ? Theme.palette.accentInk : Theme.palette.muted
        }
        VText {
            id: label
            anchors.left: glyph.right
            anchors.leftMargin: Theme.textScale * 9
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            size: 13
            color: control.ink
        }
    }
    background: Rectangle {
        radius: 6
        color: control.hovered ? Theme.palette.accent : "transparent"
        FocusRing { target: control; baseRadius: 6; gap: 1 }
    }
}
