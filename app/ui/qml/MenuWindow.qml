import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// The small window shown from the tray icon: the state, the connect button
// and the way back to the main window.
Window {
    id: menu
    objectName: "menuWindow"
    flags: Qt.Tool | Qt.FramelessWindowHint
    title: "Velkora Connect"
    width: Math.round(Math.max(320, Theme.s(230)))
    height: Math.ceil(content.implicitHeight + 2 * pad)
    visible: false
    color: Theme.palette.surface
    readonly property real pad: 14

    Shortcut {
        sequence: "Escape"
        onActivated: menu.hide()
    }

    // A thin frame, since the window has no decoration of its own.
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.width: 1
        border.color: Theme.palette.border
        z: 1
    }

    ColumnLayout {
        id: content
        x: menu.pad
        y: menu.pad
        width: menu.width - 2 * menu.pad
        spacing: Theme.s(10)

        BrandLockup {
            Layout.fillWidth: true
            Layout.leftMargin: 2
        }
        Rectangle {
            implicitHeight: 1
            color: Theme.palette.border
            Layout.fillWidth: true
        }
        VText {
            text: App.statusTitle
            size: 16
            weight: Font.DemiBold
            color: App.statusOk ? Theme.palette.ok : Theme.palette.text
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: "Velkora Connect: " + App.statusTitle
        }
        VText {
            visible: App.hasMessage
            text: App.message
            size: 11
            color: Theme.palette.muted
            Layout.fillWidth: true
        }
        VButton {
            objectName: "menuConnectButton"
            visible: App.isConfigured
            variant: "prominent"
            text: App.menuConnectTitle
            iconName: "connect"
            textSize: 14
            minHeight: 44
            enabled: App.menuConnectEnabled
            onClicked: App.toggleConnection(true)
            Layout.fillWidth: true
        }
        VText {
            visible: App.isActive
            text: "VPN продолжит работать после закрытия окна и завершения приложения."
            size: 12
            color: Theme.palette.muted
            Layout.fillWidth: true
        }
        Rectangle {
            implicitHeight: 1
            color: Theme.palette.border
            Layout.fillWidth: true
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Layout.leftMargin: -6
            Layout.rightMargin: -6
            MenuEntryButton {
                objectName: "openAppButton"
                text: "Открыть приложение"
                iconName: "window"
                onClicked: App.showMainWindow()
                Layout.fillWidth: true
            }
            MenuEntryButton {
                objectName: "quitButton"
                text: "Завершить Velkora Connect"
                iconName: "close"
                onClicked: App.quit()
                Layout.fillWidth: true
            }
        }
    }
}
