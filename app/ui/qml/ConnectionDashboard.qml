import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// The connection screen: the control, the figures of the tunnel, then the
// profile and the routing mode side by side.
ColumnLayout {
    id: root
    spacing: Theme.textScale * 16

    Card {
        Layout.fillWidth: true
        padding: Theme.textScale * 20
        ConnectionControl {
            anchors.fill: parent
        }
    }

    // While the VPN is off and its user asked for no internet without it.
    Notice {
        objectName: "blockingNotice"
        visible: Preferences.blockingNote !== ""
        text: Preferences.blockingNote
        iconName: "access"
        Layout.fillWidth: true
    }

    GridLayout {
        id: metrics
        readonly property int count: App.hasConnectedDate ? 4 : 3
        // All in one row when they fit, else two per row (never three and a
        // lone fourth), else one per row.
        readonly property int fitting: Math.floor((width + columnSpacing) / (Theme.textScale * 140 + columnSpacing))
        columns: fitting >= count ? count : (fitting >= 2 ? 2 : 1)
        columnSpacing: 12
        rowSpacing: 12
        Layout.fillWidth: true

        MetricTile {
            label: "Транспорт"
            iconName: "connect"
            value: "AmneziaWG"
            tint: Theme.palette.sky
            ink: Theme.palette.skyInk
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 100
        }
        MetricTile {
            visible: App.hasConnectedDate
            label: "Время подключения"
            iconName: "timer"
            value: App.elapsedText
            valueObjectName: "elapsedValue"
            tint: Theme.palette.mustard
            ink: Theme.palette.mustardInk
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 100
        }
        MetricTile {
            label: "Получено"
            iconName: "signal"
            value: App.receivedText
            valueObjectName: "receivedValue"
            tint: Theme.palette.peach
            ink: Theme.palette.peachInk
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 100
        }
        MetricTile {
            label: "Отправлено"
            iconName: "arrow-up-right"
            value: App.sentText
            valueObjectName: "sentValue"
            // The third of three tiles in two columns takes the whole row.
            Layout.columnSpan: metrics.columns === 2 && metrics.count === 3 ? 2 : 1
            tint: Theme.palette.sky
            ink: Theme.palette.skyInk
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 100
        }
    }

    VText {
        text: Wording.dashboardStorage
        size: 12
        color: Theme.palette.muted
        Layout.fillWidth: true
        Layout.topMargin: -Theme.textScale * 6
    }

    GridLayout {
        columns: width >= Theme.textScale * 560 ? 2 : 1
        columnSpacing: 16
        rowSpacing: 16
        Layout.fillWidth: true

        Card {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 100
            ColumnLayout {
                anchors.fill: parent
                spacing: Theme.textScale * 10
                VLabel {
                    title: "Профиль доступа"
                    icon: "profile"
                    Layout.fillWidth: true
                }
                VText {
                    text: App.profileStatusLine
                    size: 14
                    weight: Font.Medium
                    color: App.isConfigured ? Theme.palette.ok : Theme.palette.muted
                    Layout.fillWidth: true
                }
                VText {
                    visible: !App.isConfigured
                    text: "Импортируйте .conf, изображение QR-кода или данные из буфера обмена."
                    size: 13
                    color: Theme.palette.muted
                    Layout.fillWidth: true
                }
                Item { Layout.fillHeight: true }
                VButton {
                    text: App.profileButtonTitle
                    iconName: "import"
                    enabled: App.importEnabled
                    onClicked: App.openImport()
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                }
            }
        }

        Card {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 100
            ColumnLayout {
                anchors.fill: parent
                spacing: Theme.textScale * 10
                VLabel {
                    title: "Режим подключения"
                    icon: "routes"
                    Layout.fillWidth: true
                }
                VText {
                    text: App.modeTitle
                    size: 14
                    weight: Font.Medium
                    Layout.fillWidth: true
                }
                VSelectableText {
                    text: App.routeDetail
                    size: 13
                    color: Theme.palette.muted
                    Layout.fillWidth: true
                }
                Item { Layout.fillHeight: true }
                VButton {
                    variant: "plain"
                    centered: false
                    Layout.leftMargin: -4
                    text: "Маршруты."
                    iconName: "arrow-right"
                    iconAfter: true
                    onClicked: App.openRoutes()
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                }
            }
        }
    }
}
