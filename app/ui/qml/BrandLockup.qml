import QtQuick
import QtQuick.Layouts
import Velkora 1.0

// The brand mark beside the two-line name.
RowLayout {
    id: root
    property color ink: Theme.palette.text
    property color inkMuted: Theme.palette.muted

    spacing: Theme.textScale * 10
    Accessible.role: Accessible.StaticText
    Accessible.name: "Velkora Connect"

    Rectangle {
        implicitWidth: Theme.textScale * 38
        implicitHeight: Theme.textScale * 38
        radius: Theme.textScale * 10
        color: Theme.palette.accent
        Layout.alignment: Qt.AlignVCenter
        Icon {
            anchors.centerIn: parent
            name: "velkora-mark"
            size: Theme.textScale * 26
            color: Theme.palette.accentInk
        }
    }
    ColumnLayout {
        spacing: 0
        Layout.fillWidth: true
        VText {
            text: "Velkora"
            size: 21
            weight: Font.DemiBold
            color: root.ink
            Layout.fillWidth: true
        }
        VText {
            text: "Connect"
            size: 13
            color: root.inkMuted
            Layout.fillWidth: true
        }
    }
}
