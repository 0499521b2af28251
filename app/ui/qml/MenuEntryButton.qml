import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// A full-width row of the tray window, highlighted under the pointer.
AbstractButton {
    id: control
    property string iconName

    activeFocusOnTab: true
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    leftPadding: Theme.s(10)
    rightPadding: Theme.s(10)
    topPadding: Theme.s(7)
    bottomPadding: Theme.s(7)
    implicitHeight: Math.max(30, implicitContentHeight + topPadding + bottomPadding)
    implicitWidth: implicitContentWidth + leftPadding + rightPadding

    Accessible.role: Accessible.MenuItem
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: RowLayout {
        spacing: Theme.s(9)
        Icon {
            name: control.iconName
            size: Theme.s(15)
            color: control.hovered ? Theme.palette.accentInk : Theme.palette.muted
            visible: control.iconName.length > 0
            Layout.alignment: Qt.AlignVCenter
        }
        VText {
            text: control.text
            size: 13
            color: control.hovered ? Theme.palette.accentInk : Theme.palette.text
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
        }
    }
    background: Rectangle {
        radius: 6
        color: control.hovered ? Theme.palette.accent : "transparent"
        FocusRing { target: control; baseRadius: 6; gap: 1 }
    }
}
