import QtQuick
import Velkora 1.0

// Text the user may select and copy (route descriptions, domains).
TextEdit {
    property real size: 13
    property int weight: Font.Normal

    readOnly: true
    selectByMouse: true
    selectByKeyboard: true
    activeFocusOnTab: false
    font.pixelSize: Theme.textScale * size
    font.weight: weight
    color: Theme.palette.text
    selectionColor: Theme.palette.accent
    selectedTextColor: Theme.palette.accentInk
    wrapMode: TextEdit.Wrap
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
