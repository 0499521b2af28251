import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// The routing screen. It edits the controller's draft, which starts from the
// saved state every time the screen appears; nothing is stored before
// "Сохранить настройки".
ColumnLayout {
    id: root
    spacing: Theme.textScale * 14

    // Asks the scrolling body to bring an item into view.
    signal reveal(Item item)

    Connections {
        target: App
        function onScreenChanged() { if (App.screen === 1) Routing.load() }
    }
    // A failed save reports below the editing area, often out of view:
    // scroll to it (with the save button under it) when it appears.
    property bool hadError: false
    Connections {
        target: Routing
        function onChanged() {
            if (Routing.hasError && !root.hadError && root.visible) revealTimer.restart()
            root.hadError = Routing.hasError
        }
    }
    Timer {
        id: revealTimer
        interval: 30
        onTriggered: root.reveal(saveButton)
    }
    Component.onCompleted: if (App.screen === 1) Routing.load()

    // Why nothing here can be changed now, above what it locks.
    Notice {
        objectName: "routingLock"
        visible: Routing.hint.length > 0
        iconName: "lock"
        text: Routing.hint
        Layout.fillWidth: true
    }

    Notice {
        text: Routing.savedNotice
        Layout.fillWidth: true
    }

    ColumnLayout {
        id: editing
        objectName: "routingEditing"
        enabled: Routing.editingEnabled
        // Locked: the whole area fades evenly, the descriptions with their
        // switches (the controls in it do not dim themselves again).
        opacity: enabled ? 1 : 0.5
        spacing: Theme.textScale * 14
        Layout.fillWidth: true

        ColumnLayout {
            spacing: Theme.textScale * 8
            Layout.fillWidth: true
            Accessible.role: Accessible.Grouping
            // Counted models keep the rows (and keyboard focus) alive while
            // the controller hands out a fresh list on every change.
            Repeater {
                model: Routing.modes.length
                ModeRow {
                    required property int index
                    readonly property var modelData: Routing.modes[index] || ({})
                    mode: modelData.mode || ""
                    title: modelData.title || ""
                    summary: modelData.summary || ""
                    iconName: modelData.icon || ""
                    selected: modelData.selected === true
                    onClicked: Routing.chooseMode(modelData.mode)
                    Layout.fillWidth: true
                }
            }
        }

        // The services and the user's own sites, for the mode "По сайтам".
        Card {
            visible: Routing.showSites
            Layout.fillWidth: true
            ColumnLayout {
                anchors.fill: parent
                spacing: Theme.textScale * 10
                VLabel {
                    title: "Сервисы через VPN"
                    icon: "sites"
                    Layout.fillWidth: true
                }
                GridLayout {
                    id: servicesGrid
                    columns: Math.max(1, Math.floor((width + columnSpacing) / (Theme.textScale * 200 + columnSpacing)))
                    columnSpacing: Theme.textScale * 24
                    rowSpacing: Theme.textScale * 4
                    Layout.fillWidth: true
                    Repeater {
                        model: Routing.services.length
                        VSwitch {
                            required property int index
                            readonly property var modelData: Routing.services[index] || ({})
                            objectName: "service." + modelData.id
                            text: modelData.title || ""
                            checked: modelData.on === true
                            onToggled: Routing.setService(modelData.id, checked)
                            Layout.fillWidth: true
                            Layout.preferredWidth: 100
                        }
                    }
                }
            }
        }

        Card {
            visible: Routing.showSites
            Layout.fillWidth: true
            ColumnLayout {
                anchors.fill: parent
                spacing: Theme.textScale * 10
                VLabel {
                    title: "Свои сайты"
                    icon: "globe"
                    Layout.fillWidth: true
                }
                VText {
                    text: "Домен и его поддомены пойдут через VPN. Остальные сайты — напрямую."
                    size: 13
                    color: Theme.palette.muted
                    Layout.fillWidth: true
                }
                RowLayout {
                    spacing: Theme.textScale * 8
                    Layout.fillWidth: true
                    VTextField {
                        id: siteField
                        objectName: "siteField"
                        text: Routing.newDomain
                        placeholderText: Routing.domainPlaceholder
                        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhUrlCharactersOnly
                        Accessible.name: "Домен сайта"
                        onTextChanged: if (text !== Routing.newDomain) Routing.newDomain = text
                        onAccepted: Routing.addDomain()
                        Layout.fillWidth: true
                    }
                    IconButton {
                        objectName: "addSiteButton"
                        iconName: "plus"
                        label: "Добавить сайт"
                        enabled: Routing.canAddDomain
                        implicitWidth: siteField.implicitHeight
                        onClicked: Routing.addDomain()
                    }
                }
                Repeater {
                    model: Routing.sites.length
                    RowLayout {
                        required property int index
                        readonly property var modelData: Routing.sites[index] || ({})
                        spacing: Theme.textScale * 10
                        Layout.fillWidth: true
                        VSwitch {
                            // The toggle alone; the selectable domain beside it is its label.
                            objectName: "site." + modelData.domain
                            text: ""
                            checked: modelData.enabled === true
                            onToggled: Routing.setSiteEnabled(modelData.domain, checked)
                            rightPadding: trackWidth
                            Accessible.name: modelData.domain || ""
                        }
                        VSelectableText {
                            text: modelData.domain || ""
                            size: 13
                            font.family: "monospace"
                            color: modelData.enabled === true ? Theme.palette.text : Theme.palette.muted
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                        }
                        IconButton {
                            iconName: "close"
                            label: "Удалить " + modelData.domain
                            ink: Theme.palette.error
                            bordered: false
                            onClicked: Routing.removeSite(modelData.domain)
                        }
                    }
                }
            }
        }

        Card {
            Layout.fillWidth: true
            ColumnLayout {
                anchors.fill: parent
                spacing: Theme.textScale * 8
                VSwitch {
                    objectName: "bypassSwitch"
                    text: "Локальная сеть напрямую"
                    textSize: 14
                    checked: Routing.bypass
                    onToggled: Routing.bypass = checked
                    Layout.fillWidth: true
                }
                VText {
                    text: "Доступ к принтерам, NAS и другим устройствам рядом."
                    size: 13
                    color: Theme.palette.muted
                    Layout.fillWidth: true
                }
                Rectangle {
                    implicitHeight: 1
                    color: Theme.palette.border
                    Layout.fillWidth: true
                    Layout.topMargin: Theme.textScale * 4
                }
                AbstractButton {
                    id: disclosure
                    objectName: "advancedDisclosure"
                    activeFocusOnTab: true
                    hoverEnabled: true
                    topPadding: Theme.textScale * 4
                    bottomPadding: Theme.textScale * 4
                    opacity: !enabled && (!parent || parent.enabled) ? 0.55 : 1
                    Layout.fillWidth: true
                    Accessible.role: Accessible.Button
                    Accessible.name: "Дополнительно: IP-сети"
                    Accessible.checkable: true
                    Accessible.checked: Routing.advanced
                    Keys.onReturnPressed: clicked()
                    onClicked: Routing.advanced = !Routing.advanced
                    contentItem: RowLayout {
                        spacing: Theme.textScale * 6
                        Icon {
                            name: "chevron"
                            size: Theme.textScale * 14
                            color: Theme.palette.muted
                            rotation: Routing.advanced ? 90 : 0
                            Behavior on rotation {
                                enabled: !Theme.reduceMotion
                                NumberAnimation { duration: 120 }
                            }
                        }
                        VText {
                            text: "Дополнительно: IP-сети"
                            size: 13
                            weight: Font.Medium
                            color: disclosure.hovered ? Theme.palette.accent : Theme.palette.text
                            Layout.fillWidth: true
                        }
                    }
                    background: Item {
                        FocusRing { target: disclosure; baseRadius: 6 }
                    }
                }
                ColumnLayout {
                    visible: Routing.advanced
                    spacing: Theme.textScale * 10
                    Layout.fillWidth: true
                    Layout.leftMargin: Theme.textScale * 20
                    VSwitch {
                        objectName: "useIPRulesSwitch"
                        text: "Использовать правила IP-сетей вместо режима"
                        checked: Routing.useIPRules
                        onToggled: Routing.useIPRules = checked
                        Layout.fillWidth: true
                    }
                    VPicker {
                        objectName: "ipModePicker"
                        visible: Routing.useIPRules
                        model: Routing.ipModeChoices
                        current: Routing.ipMode
                        onPicked: function(value) { Routing.ipMode = value }
                        Layout.fillWidth: true
                        Layout.maximumWidth: implicitWidth
                    }
                    ScrollView {
                        id: routesScroll
                        visible: Routing.useIPRules
                        Layout.fillWidth: true
                        Layout.preferredHeight: Theme.textScale * 140
                        ScrollBar.vertical: VScrollBar { }
                        TextArea {
                            id: routesEditor
                            objectName: "routesEditor"
                            text: Routing.routes
                            onTextChanged: if (text !== Routing.routes) Routing.routes = text
                            font.family: "monospace"
                            font.pixelSize: Theme.textScale * 14
                            color: Theme.palette.text
                            selectByMouse: true
                            selectionColor: Theme.palette.accent
                            selectedTextColor: Theme.palette.accentInk
                            placeholderTextColor: Theme.palette.subtle
                            wrapMode: TextEdit.NoWrap
                            padding: Theme.textScale * 10
                            Accessible.name: "IP-сети, по одной в строке"
                            background: Rectangle {
                                radius: 8
                                color: Theme.palette.elevated
                                border.width: routesEditor.activeFocus ? 2 : 1
                                border.color: routesEditor.activeFocus ? Theme.palette.accent : Theme.palette.inputBorder
                            }
                        }
                    }
                    VText {
                        visible: Routing.useIPRules
                        text: "По одной сети в строке: 203.0.113.0/24 или 2001:db8::/32. DNS профиля идёт через VPN."
                        size: 12
                        color: Theme.palette.muted
                        Layout.fillWidth: true
                    }
                }
            }
        }
    }

    Notice {
        objectName: "routingError"
        visible: Routing.hasError
        isError: true
        text: Routing.error
        Layout.fillWidth: true
    }

    VButton {
        id: saveButton
        objectName: "saveRoutingButton"
        variant: "prominent"
        text: "Сохранить настройки"
        textSize: 14
        minHeight: 40
        enabled: Routing.editingEnabled
        onClicked: Routing.save()
        Layout.alignment: Qt.AlignLeft
        Layout.fillWidth: true
        Layout.maximumWidth: Math.max(implicitWidth, Theme.textScale * 220)
    }
}
