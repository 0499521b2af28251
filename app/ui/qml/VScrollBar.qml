import QtQuick
import QtQuick.Controls.Basic
import Velkora 1.0

// A slim scroll bar in the palette's muted ink.
ScrollBar {
    id: control
    policy: ScrollBar.AsNeeded
    minimumSize: 0.08
    contentItem: Rectangle {
        implicitWidth: 6
        implicitHeight: 6
        radius: 3
        color: Theme.palette.muted
        opacity: control.policy === ScrollBar.AlwaysOn || control.active ? 0.7 : (control.size < 1 ? 0.35 : 0)
    }
    background: Item { }
}
