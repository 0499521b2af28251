import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// One screen in the sidebar: icon and title, highlighted when selected.
AbstractButton {
    id: control
    property string title
    property string iconName
    property bool selected: false

    text: title
    checked: selected
    activeFocusOnTab: true
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    checkable: false
    // The sidebar is at most 340 wide: keep the side padding fixed so
    // large text keeps its room.
    leftPadding: 10
    rightPadding: 8
    topPadding: Theme.textScale * 8
    bottomPadding: Theme.textScale * 8
    implicitHeight: Math.max(36, implicitContentHeight + topPadding + bottomPadding)
    implicitWidth: implicitContentWidth + leftPadding + rightPadding

    Accessible.role: Accessible.PageTab
    Accessible.name: title
    Accessible.selected: selected
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: RowLayout {
        spacing: 10
        Icon {
            name: control.iconName
            size: Theme.textScale * 16
            color: control.selected ? Theme.palette.navInk : Theme.palette.navMuted
            Layout.alignment: Qt.AlignVCenter
        }
        VText {
            text: control.title
            size: 13
            weight: control.selected ? Font.DemiBold : Font.Normal
            color: control.selected ? Theme.palette.navInk : Theme.palette.navMuted
            // A screen's name is one word: one line, cut short only in a
            // sidebar narrower than the largest text needs.
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
        }
    }

    background: Rectangle {
        radius: 8
        // A lighter shade of the sidebar itself, so the selection reads on
        // both colour schemes without leaving the sidebar's hue.
        color: control.selected ? Qt.rgba(Theme.palette.navInk.r, Theme.palette.navInk.g, Theme.palette.navInk.b, 0.14)
             : control.hovered ? Qt.rgba(Theme.palette.navInk.r, Theme.palette.navInk.g, Theme.palette.navInk.b, 0.07)
             : "transparent"
        Rectangle {
            visible: control.selected
            width: 3
            radius: 1.5
            height: parent.height - 14
            anchors.left: parent.left
            anchors.leftMargin: 2
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.palette.navInk
        }
        // On the dark sidebar the accent outline of the light scheme is too
        // faint, so the focus ring takes the sidebar's ink there.
        Rectangle {
            anchors.fill: parent
            anchors.margins: -2
            radius: 10
            color: "transparent"
            border.width: 2
            border.color: Theme.palette.dark ? Theme.palette.accent : Theme.palette.navInk
            visible: control.visualFocus
        }
    }
}
