import QtQuick
import QtQuick.Layouts
import Velkora 1.0

// An icon beside a title: card headers and section labels.
RowLayout {
    id: root
    property string title
    property string icon
    property real size: 15
    property int weight: Font.DemiBold
    property color color: Theme.palette.text
    property color iconColor: Theme.palette.accent

    spacing: Theme.textScale * 8
    Accessible.role: Accessible.StaticText
    Accessible.name: title

    Icon {
        id: glyph
        name: root.icon
        size: Theme.textScale * (root.size + 3)
        color: root.iconColor
        // Centred on the first line, also when the title wraps.
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: Math.max(0, (label.implicitHeight / Math.max(1, label.lineCount) - glyph.size) / 2)
        visible: root.icon.length > 0
    }
    VText {
        id: label
        text: root.title
        size: root.size
        weight: root.weight
        color: root.color
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
    }
}
