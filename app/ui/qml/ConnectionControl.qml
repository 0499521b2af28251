import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// The large round connect button with the state's title and detail beside it,
// a progress indicator while the tunnel changes state and "Отменить" while a
// connection attempt can still be stopped.
GridLayout {
    id: root
    // The texts go under the button when the window is too narrow for both
    // side by side. Measured from the window (the detail column's share of
    // it), not from this grid, so the choice cannot feed back into itself.
    readonly property real room: Window.width - Theme.sidebarWidth - 56 - Theme.textScale * 40
    readonly property bool stacked: room < buttonBlock.implicitWidth + columnSpacing + Theme.textScale * 220
    columns: stacked ? 1 : 2
    columnSpacing: Theme.textScale * 22
    rowSpacing: Theme.textScale * 12

    Item {
        id: buttonBlock
        // Room for the halo and the focus ring around the button.
        readonly property real diameter: 120 * Math.min(Theme.textScale, 1.25)
        implicitWidth: diameter + 24
        implicitHeight: diameter + 24
        Layout.alignment: root.stacked ? Qt.AlignHCenter : Qt.AlignVCenter

        Rectangle {
            id: halo
            anchors.centerIn: parent
            width: button.width + 20
            height: width
            radius: width / 2
            color: App.controlConnected ? Qt.rgba(Theme.palette.ok.r, Theme.palette.ok.g, Theme.palette.ok.b, 0.14)
                                        : Theme.palette.accentSoft
            opacity: button.enabled ? 1 : 0.6
        }

        AbstractButton {
            id: button
            objectName: "connectionControl"
            anchors.centerIn: parent
            width: parent.diameter
            height: width
            enabled: !App.controlBusy
            activeFocusOnTab: true
            focusPolicy: Qt.StrongFocus
            hoverEnabled: true

            readonly property color ring: App.controlConnected ? Theme.palette.ok : Theme.palette.accent

            Accessible.role: Accessible.Button
            Accessible.name: App.controlActionLabel
            Accessible.description: App.controlDetail
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: App.controlAction()

            scale: down && !Theme.reduceMotion ? 0.96 : 1
            Behavior on scale {
                enabled: !Theme.reduceMotion
                NumberAnimation { duration: 90 }
            }

            background: Rectangle {
                radius: width / 2
                // Connected: filled with the "ok" colour; otherwise an accent
                // outline on the card, filling softly under the pointer.
                color: App.controlConnected ? (button.hovered ? Qt.darker(Theme.palette.ok, Theme.palette.dark ? 1.05 : 1.12) : Theme.palette.ok)
                     : button.down ? Theme.palette.accentSoft
                     : button.hovered ? Theme.palette.quiet
                     : Theme.palette.elevated
                border.width: 3
                border.color: button.ring
                opacity: button.enabled ? 1 : 0.55

                Rectangle {
                    anchors.fill: parent
                    anchors.margins: -(halo.width - button.width) / 2 - 4
                    radius: width / 2
                    color: "transparent"
                    border.width: 2
                    border.color: Theme.palette.accent
                    visible: button.visualFocus
                }
            }
            contentItem: Item {
                Icon {
                    anchors.centerIn: parent
                    name: App.controlIcon
                    size: button.width * 0.4
                    color: App.controlConnected ? Theme.palette.accentInk : Theme.palette.accent
                    opacity: button.enabled ? 1 : 0.7
                }
            }
        }
    }

    ColumnLayout {
        spacing: Theme.textScale * 6
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter

        VText {
            text: App.controlTitle
            size: 22
            weight: Font.DemiBold
            Layout.fillWidth: true
        }
        VText {
            text: App.controlDetail
            size: 14
            color: Theme.palette.muted
            Layout.fillWidth: true
        }
        Flow {
            spacing: Theme.textScale * 14
            visible: (App.controlBusy && !Setup.running) || App.controlCanCancel
            Layout.fillWidth: true
            Layout.topMargin: Theme.textScale * 6

            // While the setup card above shows the progress, this one
            // steps back: one indicator for one wait.
            Item {
                visible: App.controlBusy && !Setup.running
                width: busyRow.implicitWidth
                height: Math.max(busyRow.implicitHeight, cancel.visible ? cancel.height : 0)
                Row {
                    id: busyRow
                    anchors.verticalCenter: parent.verticalCenter
                    Spinner {
                        visible: !Theme.reduceMotion
                        diameter: Theme.textScale * 20
                        Accessible.name: App.controlActionLabel
                    }
                    VText {
                        visible: Theme.reduceMotion
                        text: "Выполняется"
                        size: 12
                        color: Theme.palette.muted
                    }
                }
            }
            VButton {
                id: cancel
                objectName: "cancelButton"
                visible: App.controlCanCancel
                text: "Отменить"
                textSize: 14
                minHeight: 44
                onClicked: App.controlCancel()
            }
        }
    }
}
