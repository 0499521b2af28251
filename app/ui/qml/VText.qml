import QtQuick
import Velkora 1.0

// Every text of the app: sizes are points, multiplied by the chosen text
// scale. The scale is read as a property (not through Theme.s()) so that the
// binding follows a change of the setting while the window is open.
Text {
    property real size: 13
    property int weight: Font.Normal

    font.pixelSize: Theme.textScale * size
    font.weight: weight
    color: Theme.palette.text
    // Breaks inside a word only when the word alone is wider than the line.
    wrapMode: Text.Wrap
    linkColor: Theme.palette.accent
}
