import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// One routing mode to choose: icon, title and what it does, with a radio mark.
AbstractButton {
    id: control
    property string mode
    property string title
    property string summary
    property string iconName
    property bool selected: false

    objectName: "routing." + mode
    text: title
    checked: selected
    activeFocusOnTab: true
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    padding: Theme.textScale * 14
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    // Dimmed when disabled on its own; a disabled area around it dims
    // itself and everything in it evenly.
    opacity: !enabled && (!parent || parent.enabled) ? 0.55 : 1

    Accessible.role: Accessible.RadioButton
    Accessible.name: title
    Accessible.description: summary
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.selected: selected
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: RowLayout {
        spacing: Theme.textScale * 14
        Rectangle {
            implicitWidth: Theme.textScale * 38
            implicitHeight: Theme.textScale * 38
            radius: Theme.textScale * 10
            color: control.selected ? Theme.palette.accent : Theme.palette.iconFill
            Layout.alignment: Qt.AlignVCenter
            Icon {
                anchors.centerIn: parent
                name: control.iconName
                size: Theme.textScale * 20
                color: control.selected ? Theme.palette.accentInk : Theme.palette.accent
            }
        }
        ColumnLayout {
            spacing: Theme.textScale * 3
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            VText {
                text: control.title
                size: 16
                weight: Font.DemiBold
                Layout.fillWidth: true
            }
            VText {
                text: control.summary
                size: 13
                color: Theme.palette.muted
                Layout.fillWidth: true
            }
        }
        // The radio mark.
        Rectangle {
            implicitWidth: Theme.textScale * 20
            implicitHeight: Theme.textScale * 20
            radius: width / 2
            color: control.selected ? Theme.palette.accent : "transparent"
            border.width: control.selected ? 0 : 1.5
            border.color: Theme.palette.inputBorder
            Layout.alignment: Qt.AlignVCenter
            Icon {
                anchors.centerIn: parent
                visible: control.selected
                name: "check"
                size: Theme.textScale * 13
                color: Theme.palette.accentInk
            }
        }
    }

    background: Rectangle {
        radius: 12
        color: control.selected ? Theme.palette.accentSoft
             : control.hovered ? Theme.palette.quiet
             : Theme.palette.surface
        border.width: control.selected ? 2 : 1
        border.color: control.selected ? Theme.palette.accent : Theme.palette.border
        FocusRing { target: control; baseRadius: 12 }
    }
}
