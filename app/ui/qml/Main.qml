import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// The main window: the sidebar with the three screens, the detail header with
// the status and the import command, and the current screen's body. The
// import sheet and the two alerts are drawn inside the window.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Velkora Connect"
    width: 1100
    height: 780
    // The sidebar and a detail column wide enough for the longest word of
    // the largest texts (the titles), both growing with the text scale.
    minimumWidth: Math.max(720, Math.ceil(Theme.sidebarWidth + 56 + Theme.textScale * 330))
    minimumHeight: 520
    visible: true
    color: Theme.palette.bg
    font.pixelSize: Theme.textScale * 13
    font.family: Theme.fontFamily

    Shortcut {
        sequence: "Ctrl+O"
        enabled: App.importEnabled
        onActivated: App.openImport()
    }
    Shortcut {
        sequence: "Ctrl+K"
        enabled: App.connectCommandEnabled
        onActivated: App.toggleConnection(false)
    }

    // The menu items only show their shortcuts: the Shortcut objects above
    // own the key sequences, so the two never compete for a key.
    menuBar: MenuBar {
        id: menuBar
        leftPadding: 8
        background: Rectangle {
            implicitHeight: Theme.textScale * 26
            color: Theme.palette.nav
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: Qt.rgba(Theme.palette.navInk.r, Theme.palette.navInk.g, Theme.palette.navInk.b, 0.08)
            }
        }
        delegate: MenuBarItem {
            id: barItem
            leftPadding: Theme.textScale * 10
            rightPadding: Theme.textScale * 10
            topPadding: Theme.textScale * 4
            bottomPadding: Theme.textScale * 4
            contentItem: VText {
                text: barItem.text
                size: 12
                weight: Font.Medium
                color: Theme.palette.navInk
                wrapMode: Text.NoWrap
            }
            background: Rectangle {
                radius: 6
                color: barItem.highlighted ? Qt.rgba(Theme.palette.navInk.r, Theme.palette.navInk.g, Theme.palette.navInk.b, 0.14)
                                           : "transparent"
            }
        }

        Menu {
            title: "Velkora Connect"
            topPadding: 4
            bottomPadding: 4
            leftPadding: 4
            rightPadding: 4
            delegate: MenuEntry { }
            background: Rectangle {
                implicitWidth: Theme.textScale * 240
                radius: 10
                color: Theme.palette.elevated
                border.width: 1
                border.color: Theme.palette.border
            }
            Action {
                text: App.connectCommandTitle
                enabled: App.connectCommandEnabled
                property string shortcutText: "Ctrl+K"
                onTriggered: App.toggleConnection(false)
            }
            Action {
                text: "Импорт профиля"
                enabled: App.importEnabled
                property string shortcutText: "Ctrl+O"
                onTriggered: App.openImport()
            }
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // Sidebar, with a rule on its edge: in the dark scheme its colour is
        // only a shade away from the detail's background.
        Rectangle {
            color: Theme.palette.nav
            Rectangle {
                anchors.right: parent.right
                width: 1
                height: parent.height
                color: Theme.palette.dark ? Theme.palette.border : "transparent"
                z: 1
            }
            Layout.fillHeight: true
            Layout.preferredWidth: Theme.sidebarWidth
            Layout.minimumWidth: Theme.sidebarWidth
            Layout.maximumWidth: Theme.sidebarWidth

            Flickable {
                id: sideFlick
                anchors.fill: parent
                clip: true
                contentWidth: width
                contentHeight: Math.max(height, sideColumn.implicitHeight + 2 * 18)
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: VScrollBar { }

                ColumnLayout {
                    id: sideColumn
                    x: 12
                    y: 18
                    width: sideFlick.width - 24
                    height: sideFlick.contentHeight - 36
                    spacing: Theme.textScale * 4

                    BrandLockup {
                        ink: Theme.palette.navInk
                        inkMuted: Theme.palette.navMuted
                        Layout.fillWidth: true
                        Layout.leftMargin: 4
                        Layout.bottomMargin: Theme.textScale * 18
                    }
                    Repeater {
                        model: App.screens
                        SidebarItem {
                            required property var modelData
                            required property int index
                            objectName: "sidebar." + index
                            title: modelData.title
                            iconName: modelData.icon
                            selected: App.screen === modelData.screen
                            onClicked: App.screen = modelData.screen
                            Layout.fillWidth: true
                        }
                    }
                    Item { Layout.fillHeight: true; Layout.minimumHeight: Theme.textScale * 16 }
                    Rectangle {
                        implicitHeight: 1
                        color: Qt.rgba(Theme.palette.navInk.r, Theme.palette.navInk.g, Theme.palette.navInk.b, 0.12)
                        Layout.fillWidth: true
                        Layout.bottomMargin: Theme.textScale * 8
                    }
                    RowLayout {
                        spacing: Theme.textScale * 8
                        Layout.fillWidth: true
                        Layout.leftMargin: 4
                        Icon {
                            name: "laptop"
                            size: Theme.textScale * 16
                            color: Theme.palette.navMuted
                            Layout.alignment: Qt.AlignTop
                            Layout.topMargin: Theme.textScale * 1
                        }
                        ColumnLayout {
                            spacing: Theme.textScale * 2
                            Layout.fillWidth: true
                            VText {
                                text: Wording.sidebarFooter
                                size: 12
                                weight: Font.DemiBold
                                color: Theme.palette.navInk
                                Layout.fillWidth: true
                            }
                            VText {
                                text: Wording.sidebarTrayNote
                                size: 12
                                color: Theme.palette.navMuted
                                Layout.fillWidth: true
                            }
                        }
                    }
                }
            }
        }

        // Detail.
        ColumnLayout {
            spacing: 0
            Layout.fillWidth: true
            Layout.fillHeight: true

            // The header sits above the scrolling body; in a window too
            // short for it and a useful part of the screen (large text, small
            // window) it moves into the body and scrolls away with it.
            Item {
                id: fixedHeaderSlot
                Layout.fillWidth: true
                Layout.preferredHeight: headerBlock.scrolls ? 0 : headerBlock.implicitHeight
            }

            Flickable {
                id: body
                objectName: "body"
                clip: true
                contentWidth: width
                contentHeight: bodyColumn.y + bodyColumn.implicitHeight + pad
                boundsBehavior: Flickable.StopAtBounds
                readonly property real pad: 28
                Layout.fillWidth: true
                Layout.fillHeight: true
                ScrollBar.vertical: VScrollBar { }

                // Back to the top when the screen changes.
                Connections {
                    target: App
                    function onScreenChanged() { body.contentY = 0 }
                }
                // Keyboard focus moving to a control out of view scrolls it in.
                Connections {
                    target: window
                    function onActiveFocusItemChanged() {
                        var item = window.activeFocusItem
                        for (var p = item; p; p = p.parent)
                            if (p === bodyColumn || (p === headerBlock && headerBlock.scrolls)) {
                                body.reveal(item)
                                return
                            }
                    }
                }
                // Scrolls just enough to show `item` whole.
                function reveal(item) {
                    var top = item.mapToItem(bodyColumn, 0, 0).y + bodyColumn.y
                    var bottom = top + item.height + pad
                    var maxY = Math.max(0, contentHeight - height)
                    if (bottom > contentY + height) contentY = Math.min(maxY, bottom - height)
                    else if (top < contentY) contentY = Math.max(0, top - pad)
                }

                // Holds the header while it scrolls with the body.
                Item {
                    id: scrollingHeaderSlot
                    width: body.width
                    height: headerBlock.scrolls ? headerBlock.implicitHeight : 0
                }

                ColumnLayout {
                    id: bodyColumn
                    x: body.pad
                    y: scrollingHeaderSlot.height + Theme.textScale * 20
                    width: body.width - 2 * body.pad
                    spacing: Theme.textScale * 16

                    SetupProgressView {
                        Layout.fillWidth: true
                    }

                    // The current screen's body; a new one fades in.
                    ColumnLayout {
                        id: screens
                        spacing: 0
                        Layout.fillWidth: true

                        NumberAnimation {
                            id: fadeIn
                            target: screens
                            property: "opacity"
                            from: 0
                            to: 1
                            duration: 160
                            easing.type: Easing.OutCubic
                        }
                        Connections {
                            target: App
                            function onScreenChanged() {
                                if (Theme.reduceMotion) return
                                fadeIn.restart()
                            }
                        }

                        ConnectionDashboard {
                            visible: App.screen === 0
                            Layout.fillWidth: true
                        }
                        RoutingView {
                            visible: App.screen === 1
                            onReveal: function(item) { body.reveal(item) }
                            Layout.fillWidth: true
                        }
                        SettingsView {
                            visible: App.screen === 2
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }
    }

    ColumnLayout {
        id: headerBlock
        objectName: "header"
        // Scrolls with the body when the fixed header would take more than
        // two fifths of the window's height.
        readonly property bool scrolls: window.contentItem.height > 0
                                        && implicitHeight > window.contentItem.height * 0.4
        parent: scrolls ? scrollingHeaderSlot : fixedHeaderSlot
        width: parent ? parent.width : 0
        spacing: 0

                GridLayout {
                    id: header
                    // Title on the left, status and import on the right; below
                    // each other when the text is large and the window narrow.
                    // Measured from the window, not from the grid itself, so the
                    // choice cannot feed back into its own layout.
                    readonly property real room: window.width - Theme.sidebarWidth - 56
                    readonly property bool wide: room >= Theme.textScale * 560
                    columns: wide ? 2 : 1
                    columnSpacing: 16
                    rowSpacing: Theme.textScale * 10
                    Layout.fillWidth: true
                    Layout.leftMargin: 28
                    Layout.rightMargin: 28
                    Layout.topMargin: Theme.textScale * 20
                    Layout.bottomMargin: Theme.textScale * 14

                    ColumnLayout {
                        id: titleBlock
                        spacing: Theme.textScale * 2
                        Layout.fillWidth: true
                        VText {
                            text: App.screenTitle
                            size: 26
                            weight: Font.Bold
                            // One line: a screen's name is one or two words.
                            wrapMode: Text.NoWrap
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }
                        VText {
                            text: App.screenSubtitle
                            size: 13
                            color: Theme.palette.muted
                            Layout.fillWidth: true
                        }
                    }
                    // A Flow, so that in a narrow window with large text the
                    // button goes under the badge instead of past the edge.
                    Flow {
                        id: actions
                        spacing: Theme.textScale * 12
                        Layout.fillWidth: !header.wide
                        // One row when there is room.
                        Layout.preferredWidth: badgeSlot.width + spacing + toolbarImport.implicitWidth
                        Layout.alignment: header.wide ? (Qt.AlignRight | Qt.AlignVCenter) : Qt.AlignLeft
                        Item {
                            id: badgeSlot
                            width: badge.implicitWidth
                            height: Math.max(badge.implicitHeight, toolbarImport.height)
                            StatusBadge {
                                id: badge
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                        VButton {
                            id: toolbarImport
                            objectName: "toolbarImport"
                            text: "Импорт профиля"
                            iconName: "import"
                            enabled: App.importEnabled
                            toolTipText: Wording.importToolTip
                            onClicked: App.openImport()
                            width: Math.min(implicitWidth, actions.width > 0 ? actions.width : implicitWidth)
                        }
                    }
                }

        Rectangle {
            implicitHeight: 1
            color: Theme.palette.border
            Layout.fillWidth: true
        }
    }

    ImportSheet { }
    MessageAlert { }
    DeleteAlert { }
}
