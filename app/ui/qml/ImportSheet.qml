import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// Adding a profile from a file (a .conf or a QR-code picture) or from the
// clipboard. While an import runs the sheet cannot be closed, and the setup
// card shows how the system's approval is going.
SheetFrame {
    id: sheet
    objectName: "importSheet"
    preferredWidth: Theme.textScale * 480
    title: "Добавить профиль"
    closePolicy: Importer.busy ? Popup.NoAutoClose : Popup.CloseOnEscape

    onOpened: Importer.reset()
    onClosed: App.showImport = false

    Connections {
        target: App
        function onShowImportChanged() { sheet.follow() }
    }
    Component.onCompleted: follow()
    function follow() {
        if (App.showImport && !sheet.visible) sheet.open()
        else if (!App.showImport && sheet.visible) sheet.close()
    }

    corner: IconButton {
        id: closeButton
        objectName: "closeImportButton"
        anchors.right: parent.right
        anchors.rightMargin: -Theme.textScale * 6
        y: -Theme.textScale * 4
        iconName: "close"
        label: "Закрыть"
        bordered: false
        ink: Theme.palette.muted
        enabled: !Importer.busy
        onClicked: Importer.close()
    }

    VLabel {
        title: "Добавить профиль"
        icon: "profile"
        size: 17
        Layout.fillWidth: true
        Layout.rightMargin: closeButton.width
    }
    VText {
        text: Wording.importLead
        size: 14
        Layout.fillWidth: true
    }
    VText {
        visible: !Importer.busy
        text: Wording.importHint
        size: 13
        color: Theme.palette.muted
        Layout.fillWidth: true
    }
    VButton {
        objectName: "chooseFileButton"
        // First in line for the keyboard when the sheet opens.
        focus: true
        text: "Выбрать .conf или изображение QR-кода"
        iconName: "import"
        minHeight: 44
        enabled: Importer.sourcesEnabled
        onClicked: Importer.selectFile()
        Layout.fillWidth: true
        Layout.topMargin: Theme.textScale * 4
    }
    VButton {
        objectName: "pasteButton"
        text: "Вставить из буфера обмена"
        iconName: "clipboard"
        minHeight: 44
        enabled: Importer.sourcesEnabled
        onClicked: Importer.importClipboard()
        Layout.fillWidth: true
    }
    SetupProgressView {
        importing: true
        visible: Importer.busy
        Layout.fillWidth: true
    }
    Notice {
        objectName: "importError"
        visible: Importer.hasError
        isError: true
        text: Importer.error
        Layout.fillWidth: true
    }
    RowLayout {
        spacing: Theme.textScale * 6
        Layout.fillWidth: true
        Layout.topMargin: Theme.textScale * 2
        Icon {
            name: "access"
            size: Theme.textScale * 13
            color: Theme.palette.muted
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: Theme.textScale * 1
        }
        VText {
            text: Wording.importFootnote
            size: 12
            color: Theme.palette.muted
            Layout.fillWidth: true
        }
    }
}
