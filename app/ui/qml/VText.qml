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
    // Lines break between words only: a word cut in two reads as two words.
    // The window's minimum width grows with the text scale, so that the
    // longest word of a line still fits.
    wrapMode: Text.WordWrap
    font.family: Theme.fontFamily
    linkColor: Theme.palette.accent
}
