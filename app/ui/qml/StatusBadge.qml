import QtQuick
import QtQuick.Layouts
import Velkora 1.0

// The connection status as a pill: green ink while connected.
Rectangle {
    id: root
    objectName: "statusBadge"
    readonly property string text: App.badgeText
    readonly property color ink: App.statusOk ? Theme.palette.ok : Theme.palette.muted

    implicitWidth: row.implicitWidth + Theme.textScale * 22
    implicitHeight: row.implicitHeight + Theme.textScale * 10
    radius: height / 2
    color: App.statusOk ? Qt.rgba(Theme.palette.ok.r, Theme.palette.ok.g, Theme.palette.ok.b, Theme.palette.dark ? 0.16 : 0.12)
                        : Theme.palette.quiet
    border.width: 1
    border.color: App.statusOk ? Qt.rgba(Theme.palette.ok.r, Theme.palette.ok.g, Theme.palette.ok.b, 0.45) : Theme.palette.border

    Accessible.role: Accessible.StaticText
    Accessible.name: App.badgeText

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: Theme.textScale * 6
        Rectangle {
            implicitWidth: Theme.textScale * 7
            implicitHeight: Theme.textScale * 7
            radius: width / 2
            color: root.ink
            Layout.alignment: Qt.AlignVCenter
        }
        VText {
            text: App.badgeText
            size: 12
            weight: Font.DemiBold
            color: root.ink
            wrapMode: Text.NoWrap
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
