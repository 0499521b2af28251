import QtQuick
import QtQuick.Controls.Basic
import Velkora 1.0

// A single-line text field with a rounded border.
TextField {
    id: control
    activeFocusOnTab: true
    selectByMouse: true
    font.pixelSize: Theme.textScale * 13
    color: Theme.palette.text
    placeholderTextColor: Theme.palette.subtle
    selectionColor: Theme.palette.accent
    selectedTextColor: Theme.palette.accentInk
    leftPadding: Theme.textScale * 10
    rightPadding: Theme.textScale * 10
    topPadding: Theme.textScale * 7
    bottomPadding: Theme.textScale * 7
    implicitHeight: Math.max(32, contentHeight + topPadding + bottomPadding)
    // Dimmed when disabled on its own; a disabled area around it dims
    // itself and everything in it evenly.
    opacity: !enabled && (!parent || parent.enabled) ? 0.5 : 1
    background: Rectangle {
        radius: 8
        color: Theme.palette.elevated
        border.width: control.activeFocus ? 2 : 1
        border.color: control.activeFocus ? Theme.palette.accent : Theme.palette.inputBorder
    }
}
