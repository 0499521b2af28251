import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// Confirms removing the profile; Escape or "Отмена" keeps it.
SheetFrame {
    id: alert
    objectName: "deleteAlert"
    preferredWidth: Theme.textScale * 420
    title: "Удалить VPN-профиль?"
    closePolicy: Popup.CloseOnEscape

    onClosed: App.showDelete = false

    Connections {
        target: App
        function onShowDeleteChanged() { alert.follow() }
    }
    Component.onCompleted: follow()
    function follow() {
        if (App.showDelete && !alert.visible) alert.open()
        else if (!App.showDelete && alert.visible) alert.close()
    }

    Rectangle {
        implicitWidth: Theme.textScale * 44
        implicitHeight: Theme.textScale * 44
        radius: Theme.textScale * 12
        color: Theme.palette.errorBg
        Layout.alignment: Qt.AlignHCenter
        Icon {
            anchors.centerIn: parent
            name: "warning"
            size: Theme.textScale * 26
            color: Theme.palette.error
        }
    }
    VText {
        text: "Удалить VPN-профиль?"
        size: 15
        weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    VText {
        text: Wording.deleteWarning
        size: 13
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
    }
    GridLayout {
        // Side by side when both titles fit, stacked otherwise.
        columns: width >= Theme.textScale * 260 ? 2 : 1
        columnSpacing: 10
        rowSpacing: 8
        Layout.fillWidth: true
        Layout.topMargin: Theme.textScale * 6
        VButton {
            text: "Отмена"
            focus: true
            onClicked: App.showDelete = false
            Layout.fillWidth: true
            Layout.preferredWidth: 100
        }
        VButton {
            objectName: "deleteConfirmButton"
            variant: "destructiveProminent"
            text: "Удалить"
            onClicked: App.confirmDelete()
            Layout.fillWidth: true
            Layout.preferredWidth: 100
        }
    }
}
