import QtQuick
import Velkora 1.0

// Every text of the app: sizes are points, multiplied by the chosen text scale.
Text {
    property real size: 13
    property int weight: Font.Normal

    font.pixelSize: Theme.s(size)
    font.weight: weight
    color: Theme.palette.text
    wrapMode: Text.WordWrap
    linkColor: Theme.palette.accent
}
