import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// The manager's message. However the alert goes away, the message is
// cleared so it is not shown again.
SheetFrame {
    id: alert
    objectName: "messageAlert"
    preferredWidth: Theme.textScale * 400
    title: "Velkora Connect"
    closePolicy: Popup.CloseOnEscape

    onClosed: if (App.hasMessage) App.dismissMessage()

    Connections {
        target: App
        function onStateChanged() { alert.follow() }
    }
    Component.onCompleted: follow()
    function follow() {
        if (App.hasMessage && !alert.visible) alert.open()
        else if (!App.hasMessage && alert.visible) alert.close()
    }

    Rectangle {
        implicitWidth: Theme.textScale * 44
        implicitHeight: Theme.textScale * 44
        radius: Theme.textScale * 12
        color: Theme.palette.accent
        Layout.alignment: Qt.AlignHCenter
        Icon {
            anchors.centerIn: parent
            name: "velkora-mark"
            size: Theme.textScale * 28
            color: Theme.palette.accentInk
        }
    }
    VText {
        text: "Velkora Connect"
        size: 15
        weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    VText {
        text: App.message
        size: 13
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
    }
    VButton {
        id: ok
        objectName: "messageOkButton"
        variant: "prominent"
        text: "Понятно"
        focus: true
        onClicked: App.dismissMessage()
        Layout.fillWidth: true
        Layout.topMargin: Theme.textScale * 6
    }
}
