import QtQuick
import QtQuick.Layouts
import Velkora 1.0

// One figure of the dashboard: a tile with a tinted icon chip, a label and a
// value. The tile itself has the cards' neutral surface and border, so it
// stands apart from the window's background in both colour schemes (a
// tinted tile on the dark background differed from it by a shade); the
// chip carries the figure's colour.
Rectangle {
    id: root
    property string label
    property string iconName
    property string value
    property string valueObjectName
    property color tint: Theme.palette.sky
    property color ink: Theme.palette.skyInk

    implicitWidth: Math.max(Theme.textScale * 140, column.implicitWidth + 28)
    implicitHeight: column.implicitHeight + 28
    radius: 12
    color: Theme.palette.surface
    border.width: 1
    border.color: Theme.palette.border

    Accessible.role: Accessible.StaticText
    Accessible.name: label + ": " + value

    // Tiles of one row share the tallest one's height; the values sit on
    // the bottom edge so they line up even when a label wraps.
    ColumnLayout {
        id: column
        x: 14
        y: 14
        width: parent.width - 28
        height: parent.height - 28
        spacing: Theme.textScale * 8
        RowLayout {
            spacing: Theme.textScale * 7
            Layout.fillWidth: true
            Rectangle {
                implicitWidth: Theme.textScale * 26
                implicitHeight: Theme.textScale * 26
                radius: Theme.textScale * 7
                color: root.tint
                Layout.alignment: Qt.AlignTop
                Icon {
                    anchors.centerIn: parent
                    name: root.iconName
                    size: Theme.textScale * 16
                    color: root.ink
                }
            }
            VText {
                text: root.label
                size: 12
                weight: Font.Medium
                color: Theme.palette.muted
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
            }
        }
        Item { Layout.fillHeight: true }
        VText {
            objectName: root.valueObjectName
            text: root.value
            size: 19
            weight: Font.DemiBold
            color: Theme.palette.text
            // Long counts break anywhere rather than run out of the tile.
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
