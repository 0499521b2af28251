import QtQuick
import QtQuick.Controls.Basic
import Velkora 1.0

// The small window shown from the tray icon: the state, the connect button
// and the way back to the main window. It closes when it loses the focus,
// like a menu.
//
// Everything here is placed with anchors and bindings rather than layouts:
// the window is measured and positioned next to the pointer before it is
// shown, and layouts only settle once a window renders.
//
// Where a compositor blends transparent pixels the window is transparent and
// draws its own rounded sheet with a soft shadow in the margin around it;
// elsewhere the sheet fills the window with square corners and a thin frame.
Window {
    id: menu
    objectName: "menuWindow"
    flags: Qt.Tool | Qt.FramelessWindowHint | (rounded ? Qt.NoDropShadowWindowHint : 0)
    title: "Velkora Connect"
    readonly property bool rounded: Theme.translucentWindows
    // The shadow's room around the sheet.
    readonly property real inset: rounded ? 14 : 0
    readonly property real radius: rounded ? 12 : 0
    // The items read `side`, not the window's width: a hidden window may not
    // report a new width until it is shown.
    readonly property real side: Math.round(Math.max(320, Theme.textScale * 230))
    width: side + 2 * inset
    readonly property real tall: Math.ceil(quitEntry.y + quitEntry.height + pad - 4)
    height: tall + 2 * inset
    visible: false
    // What shows around the sheet: nothing, for the compositor to blend
    // (the gallery, whose pictures have no transparency, paints a desktop).
    property color backdrop: "transparent"
    color: rounded ? backdrop : Theme.palette.surface
    readonly property real pad: 14
    readonly property real gap: Theme.textScale * 10

    Shortcut {
        sequence: "Escape"
        onActivated: menu.hide()
    }

    // Closes when another window takes the focus. A click on the tray icon
    // while the window is open takes the focus first and then asks to show
    // the window again: a show right after such a close is a request to
    // close, as it would be for a menu.
    property double closedOnFocusLoss: 0
    onActiveChanged: {
        if (active || !visible) return
        closedOnFocusLoss = Date.now()
        hide()
    }
    onVisibleChanged: {
        if (visible && Date.now() - closedOnFocusLoss < 400) {
            closedOnFocusLoss = 0
            // Not from inside the show that is still running.
            Qt.callLater(menu.hide)
        }
    }

    // The shadow: rings of faint black widening from the sheet, a little
    // lower than it, so the edge reads on any background.
    Repeater {
        model: menu.rounded ? 7 : 0
        Rectangle {
            required property int index
            readonly property real spread: 2 * (index + 1)
            x: menu.inset - spread
            y: menu.inset - spread + 3
            width: menu.side + 2 * spread
            height: menu.tall + 2 * spread
            radius: menu.radius + spread
            color: Qt.rgba(0, 0, 0, Theme.palette.dark ? 0.05 : 0.028)
        }
    }

    Rectangle {
        id: sheet
        x: menu.inset
        y: menu.inset
        width: menu.side
        height: menu.tall
        radius: menu.radius
        color: Theme.palette.surface

        // Brand lockup: the mark beside "Velkora" over "Connect".
        Rectangle {
            id: mark
            x: menu.pad
            y: menu.pad
            width: Theme.textScale * 38
            height: width
            radius: Theme.textScale * 10
            color: Theme.palette.accent
            Accessible.role: Accessible.StaticText
            Accessible.name: "Velkora Connect"
            Icon {
                anchors.centerIn: parent
                name: "velkora-mark"
                size: Theme.textScale * 26
                color: Theme.palette.accentInk
            }
        }
        VText {
            id: brandName
            anchors.left: mark.right
            anchors.leftMargin: Theme.textScale * 10
            width: menu.side - menu.pad - x
            y: mark.y + (mark.height - height - brandLine.height) / 2
            text: "Velkora"
            size: 21
            weight: Font.DemiBold
            Accessible.ignored: true
        }
        VText {
            id: brandLine
            anchors.left: brandName.left
            anchors.right: brandName.right
            anchors.top: brandName.bottom
            text: "Connect"
            size: 13
            color: Theme.palette.muted
            Accessible.ignored: true
        }

        Rectangle {
            id: topRule
            x: menu.pad
            width: menu.side - 2 * menu.pad
            y: Math.max(mark.y + mark.height, brandLine.y + brandLine.height) + menu.gap
            height: 1
            color: Theme.palette.border
        }

        VText {
            id: statusLine
            x: menu.pad
            width: menu.side - 2 * menu.pad
            anchors.top: topRule.bottom
            anchors.topMargin: menu.gap
            text: App.statusTitle
            size: 16
            weight: Font.DemiBold
            color: App.statusOk ? Theme.palette.ok : Theme.palette.text
            Accessible.role: Accessible.StaticText
            Accessible.name: "Velkora Connect: " + App.statusTitle
        }
        VText {
            id: messageLine
            x: menu.pad
            width: menu.side - 2 * menu.pad
            anchors.top: statusLine.bottom
            anchors.topMargin: Theme.textScale * 6
            visible: App.hasMessage
            text: App.message
            size: 11
            color: Theme.palette.muted
        }

        Button {
            id: connectButton
            objectName: "menuConnectButton"
            x: menu.pad
            width: menu.side - 2 * menu.pad
            anchors.top: messageLine.visible ? messageLine.bottom : statusLine.bottom
            anchors.topMargin: menu.gap
            visible: App.isConfigured
            text: App.menuConnectTitle
            enabled: App.menuConnectEnabled
            activeFocusOnTab: true
            hoverEnabled: true
            topPadding: Theme.textScale * 8
            bottomPadding: Theme.textScale * 8
            implicitHeight: Math.max(44, buttonLabel.implicitHeight + topPadding + bottomPadding)
            opacity: enabled ? 1 : 0.45
            Accessible.name: text
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: App.toggleConnection(true)

            contentItem: Item {
                Icon {
                    anchors.right: buttonLabel.left
                    anchors.rightMargin: Theme.textScale * 7
                    anchors.verticalCenter: parent.verticalCenter
                    name: "connect"
                    size: Theme.textScale * 16
                    color: Theme.palette.accentInk
                }
                VText {
                    id: buttonLabel
                    anchors.centerIn: parent
                    width: Math.min(implicitWidth, parent.width - Theme.textScale * 24)
                    horizontalAlignment: Text.AlignHCenter
                    text: connectButton.text
                    size: 14
                    weight: Font.DemiBold
                    color: Theme.palette.accentInk
                }
            }
            background: Rectangle {
                radius: 8
                color: connectButton.down ? Qt.darker(Theme.palette.accent, Theme.palette.dark ? 1.12 : 1.25)
                     : connectButton.hovered ? Qt.darker(Theme.palette.accent, Theme.palette.dark ? 1.05 : 1.12)
                     : Theme.palette.accent
                FocusRing { target: connectButton; baseRadius: 8 }
            }
        }
        VText {
            id: keepsRunning
            x: menu.pad
            width: menu.side - 2 * menu.pad
            anchors.top: connectButton.visible ? connectButton.bottom : connectButton.top
            anchors.topMargin: Theme.textScale * 8
            visible: App.isActive
            text: "VPN продолжит работать после закрытия окна и завершения приложения."
            size: 12
            color: Theme.palette.muted
        }

        Rectangle {
            id: bottomRule
            x: menu.pad
            width: menu.side - 2 * menu.pad
            // Under the last visible element above.
            anchors.top: keepsRunning.visible ? keepsRunning.bottom
                       : connectButton.visible ? connectButton.bottom
                       : messageLine.visible ? messageLine.bottom : statusLine.bottom
            anchors.topMargin: menu.gap
            height: 1
            color: Theme.palette.border
        }

        MenuEntryButton {
            id: openEntry
            objectName: "openAppButton"
            x: menu.pad - 6
            width: menu.side - 2 * menu.pad + 12
            anchors.top: bottomRule.bottom
            anchors.topMargin: Theme.textScale * 6
            text: "Открыть приложение"
            iconName: "window"
            onClicked: App.showMainWindow()
        }
        MenuEntryButton {
            id: quitEntry
            objectName: "quitButton"
            x: menu.pad - 6
            width: menu.side - 2 * menu.pad + 12
            anchors.top: openEntry.bottom
            anchors.topMargin: 2
            text: "Завершить Velkora Connect"
            iconName: "quit"
            onClicked: App.quit()
        }

        // A thin frame, since the window has no decoration of its own.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "transparent"
            border.width: 1
            border.color: Theme.palette.border
        }
    }
}
