import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// The settings screen: appearance, the profile and the app's facts.
ColumnLayout {
    id: root
    spacing: Theme.textScale * 16

    component InfoRow: RowLayout {
        property string label
        property string value
        spacing: Theme.textScale * 16
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: label + ": " + value
        VText {
            text: parent.label
            size: 13
            color: Theme.palette.muted
            Layout.alignment: Qt.AlignTop
        }
        VSelectableText {
            text: parent.value
            size: 13
            horizontalAlignment: TextEdit.AlignRight
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
        }
    }
    component Divider: Rectangle {
        implicitHeight: 1
        color: Theme.palette.border
        Layout.fillWidth: true
    }

    Card {
        Layout.fillWidth: true
        ColumnLayout {
            anchors.fill: parent
            spacing: Theme.textScale * 12
            VLabel {
                title: "Оформление"
                icon: "overview"
                Layout.fillWidth: true
            }
            RowLayout {
                spacing: Theme.textScale * 16
                Layout.fillWidth: true
                VText {
                    text: "Тема"
                    size: 13
                    Layout.fillWidth: true
                    // Short labels stay whole when the picker needs the room.
                    Layout.minimumWidth: Math.min(implicitWidth, Theme.textScale * 90)
                }
                VPicker {
                    objectName: "themePicker"
                    model: Theme.appearanceChoices
                    current: Theme.appearance
                    onPicked: function(value) { Theme.appearance = value }
                    Accessible.name: "Тема: " + displayText
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                    Layout.minimumWidth: implicitWidth
                }
            }
            Divider { }
            RowLayout {
                spacing: Theme.textScale * 16
                Layout.fillWidth: true
                VText {
                    text: "Размер текста"
                    size: 13
                    Layout.fillWidth: true
                    // Short labels stay whole when the picker needs the room.
                    Layout.minimumWidth: Math.min(implicitWidth, Theme.textScale * 90)
                }
                VPicker {
                    objectName: "textScalePicker"
                    model: Theme.textScaleChoices
                    current: Theme.textScale
                    // A stored scale outside the choices still names itself.
                    fallbackText: Math.round(Theme.textScale * 100) + " %"
                    onPicked: function(value) { Theme.textScale = value }
                    Accessible.name: "Размер текста: " + displayText
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                    Layout.minimumWidth: implicitWidth
                }
            }
            VText {
                text: Wording.reduceMotionNote
                size: 12
                color: Theme.palette.muted
                Layout.fillWidth: true
            }
        }
    }

    // What the service does while no app runs: it keeps them, for the profile.
    Card {
        Layout.fillWidth: true
        ColumnLayout {
            anchors.fill: parent
            spacing: Theme.textScale * 10
            VLabel {
                title: "Защита подключения"
                icon: "access"
                Layout.fillWidth: true
            }
            VSwitch {
                objectName: "autoconnectSwitch"
                text: "Подключаться автоматически"
                textSize: 13
                checked: Preferences.autoconnect
                enabled: Preferences.enabled
                // The switch shows what the service holds: a refusal puts it back.
                onToggled: {
                    Preferences.setAutoconnect(checked)
                    checked = Qt.binding(function() { return Preferences.autoconnect })
                }
                Layout.fillWidth: true
            }
            VText {
                text: "VPN подключится сам при включении компьютера и после сна."
                size: 12
                color: Theme.palette.muted
                Layout.fillWidth: true
            }
            Divider { }
            VSwitch {
                objectName: "blockWithoutVPNSwitch"
                text: "Блокировать интернет без VPN"
                textSize: 13
                checked: Preferences.blockWithoutVPN
                enabled: Preferences.enabled
                onToggled: {
                    Preferences.setBlockWithoutVPN(checked)
                    checked = Qt.binding(function() { return Preferences.blockWithoutVPN })
                }
                Layout.fillWidth: true
            }
            VText {
                text: "Пока VPN отключён, интернет недоступен: открыты только локальная сеть и сервер VPN."
                size: 12
                color: Theme.palette.muted
                Layout.fillWidth: true
            }
            VText {
                objectName: "preferencesMessage"
                visible: Preferences.message !== ""
                text: Preferences.message
                size: 12
                color: Theme.palette.warn
                Layout.fillWidth: true
            }
        }
    }

    Card {
        Layout.fillWidth: true
        ColumnLayout {
            anchors.fill: parent
            spacing: Theme.textScale * 12
            VLabel {
                title: "Профиль доступа"
                icon: "profile"
                Layout.fillWidth: true
            }
            PermissionStatus {
                Layout.fillWidth: true
            }
            Flow {
                spacing: Theme.textScale * 10
                Layout.fillWidth: true
                VButton {
                    objectName: "settingsImportButton"
                    text: "Импортировать профиль…"
                    iconName: "import"
                    enabled: App.importEnabled
                    onClicked: App.openImport()
                    width: Math.min(implicitWidth, parent.width)
                }
                VButton {
                    objectName: "settingsDeleteButton"
                    variant: "destructive"
                    text: "Удалить профиль…"
                    enabled: App.deleteEnabled
                    onClicked: App.requestDelete()
                    width: Math.min(implicitWidth, parent.width)
                }
            }
            VText {
                visible: App.tunnelBusy
                text: "Для изменения профиля отключите VPN."
                size: 12
                color: Theme.palette.warn
                Layout.fillWidth: true
            }
        }
    }

    ProtectionCheckCard { }

    Card {
        Layout.fillWidth: true
        ColumnLayout {
            anchors.fill: parent
            spacing: Theme.textScale * 10
            VLabel {
                title: Wording.aboutTitle
                icon: "velkora-mark"
                Layout.fillWidth: true
            }
            InfoRow { label: "Версия"; value: App.versionText }
            Divider { }
            InfoRow { label: "Система"; value: Wording.systemRequirement }
            Divider { }
            InfoRow { label: "Транспорт"; value: "AmneziaWG" }
            Divider { }
            VSwitch {
                objectName: "startAtLoginSwitch"
                text: "Запускать в трее при входе в систему"
                textSize: 13
                checked: App.startAtLogin
                onToggled: App.startAtLogin = checked
                Layout.fillWidth: true
            }
            VText {
                text: Wording.aboutFootnote
                size: 12
                color: Theme.palette.muted
                Layout.fillWidth: true
                Layout.topMargin: Theme.textScale * 4
            }
        }
    }
}
