import QtQuick
import Velkora 1.0

// The keyboard focus outline drawn just outside a control's background.
Rectangle {
    property Item target: parent
    property real gap: 3
    property real baseRadius: 8

    anchors.fill: parent
    anchors.margins: -gap
    radius: baseRadius + gap
    color: "transparent"
    border.width: 2
    border.color: Theme.palette.accent
    visible: target !== null && target.visualFocus === true
}
