import QtQuick
import QtQuick.Controls.Basic
import Velkora 1.0

// The card look shared by every grouped block of the screens.
Pane {
    id: root
    property color fill: Theme.palette.surface
    property color stroke: Theme.palette.border

    padding: 16
    background: Rectangle {
        radius: 12
        color: root.fill
        border.width: 1
        border.color: root.stroke
    }
}
