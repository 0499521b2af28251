import QtQuick
import QtQuick.Controls.Basic
import Velkora 1.0

// A switch with its label on the left and the toggle on the right.
Switch {
    id: control
    property real textSize: 13
    readonly property real trackWidth: Theme.textScale * 34 / Math.max(1, Theme.textScale / 1.5)
    readonly property real trackHeight: trackWidth * 0.58

    activeFocusOnTab: true
    hoverEnabled: true
    spacing: 12
    leftPadding: 0
    rightPadding: trackWidth + spacing
    topPadding: 4
    bottomPadding: 4
    // Dimmed when disabled on its own; a disabled area around it dims
    // itself and everything in it evenly.
    opacity: !enabled && (!parent || parent.enabled) ? 0.45 : 1

    Accessible.name: text
    Keys.onReturnPressed: toggle()

    indicator: Rectangle {
        x: control.width - width
        y: (control.height - height) / 2
        implicitWidth: control.trackWidth
        implicitHeight: control.trackHeight
        radius: height / 2
        color: control.checked ? Theme.palette.accent : Theme.palette.quiet
        border.width: 1
        border.color: control.checked ? Theme.palette.accent : Theme.palette.inputBorder

        Rectangle {
            width: parent.height - 6
            height: width
            radius: width / 2
            y: 3
            x: control.checked ? parent.width - width - 3 : 3
            color: control.checked ? Theme.palette.accentInk : Theme.palette.inputBorder
            Behavior on x {
                enabled: !Theme.reduceMotion
                NumberAnimation { duration: 120; easing.type: Easing.OutCubic }
            }
        }
        FocusRing { target: control; baseRadius: height / 2 }
    }

    contentItem: VText {
        text: control.text
        size: control.textSize
        verticalAlignment: Text.AlignVCenter
    }
}
