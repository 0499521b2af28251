import QtQuick
import QtQuick.Controls.Basic
import Velkora 1.0

// A small progress spinner: an accent arc turning over a faint ring.
BusyIndicator {
    id: control
    property real diameter: Theme.textScale * 18
    property color ink: Theme.palette.accent

    running: visible
    padding: 0
    implicitWidth: diameter
    implicitHeight: diameter
    Accessible.role: Accessible.Animation

    contentItem: Item {
        implicitWidth: control.diameter
        implicitHeight: control.diameter
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: "transparent"
            border.width: Math.max(2, control.diameter / 9)
            border.color: Theme.palette.border
        }
        Canvas {
            id: arc
            anchors.fill: parent
            onWidthChanged: requestPaint()
            property color ink: control.ink
            onInkChanged: requestPaint()
            onPaint: {
                var ctx = getContext("2d")
                ctx.reset()
                var w = Math.max(2, control.diameter / 9)
                ctx.lineWidth = w
                ctx.lineCap = "round"
                ctx.strokeStyle = ink
                ctx.beginPath()
                ctx.arc(width / 2, height / 2, width / 2 - w / 2, -Math.PI / 2, Math.PI / 3)
                ctx.stroke()
            }
            RotationAnimator on rotation {
                from: 0
                to: 360
                duration: 900
                loops: Animation.Infinite
                running: control.running
            }
        }
    }
}
