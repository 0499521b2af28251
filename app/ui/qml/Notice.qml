import QtQuick
import QtQuick.Layouts
import Velkora 1.0

// An inline note: information, or an error with the warning icon.
Rectangle {
    id: root
    property string text
    property bool isError: false
    // The icon before the text; by default information or, for an error, the warning.
    property string iconName: isError ? "warning" : "info"

    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 20
    radius: 10
    color: isError ? Theme.palette.errorBg : Theme.palette.quiet
    border.width: 1
    border.color: isError ? Theme.palette.errorBg : Theme.palette.border

    Accessible.role: Accessible.StaticText
    Accessible.name: text

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 10

        Icon {
            name: root.iconName
            size: Theme.textScale * 16
            color: root.isError ? Theme.palette.error : Theme.palette.accent
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: Theme.textScale * 1
        }
        VText {
            text: root.text
            size: 13
            color: root.isError ? Theme.palette.error : Theme.palette.text
            Layout.fillWidth: true
        }
    }
}
