import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// The self-check on request: a button and one row per check, the verdict as
// an icon and a word beside the check's own text.
Card {
    id: root
    Layout.fillWidth: true
    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.textScale * 10
        VLabel {
            title: "Проверка защиты"
            icon: "verified"
            Layout.fillWidth: true
        }
        VText {
            objectName: "protectionSummary"
            text: Protection.summary
            size: 12
            color: Protection.hasResults && !Protection.passed && !Protection.running ? Theme.palette.warn
                                                                                      : Theme.palette.muted
            Layout.fillWidth: true
        }
        Repeater {
            model: Protection.results
            delegate: RowLayout {
                required property var modelData
                required property int index
                spacing: Theme.textScale * 10
                Layout.fillWidth: true
                Layout.topMargin: index === 0 ? Theme.textScale * 2 : 0
                Accessible.role: Accessible.StaticText
                Accessible.name: modelData.title + ": " + modelData.verdictTitle + ". " + modelData.detail
                Icon {
                    name: modelData.icon
                    size: Theme.textScale * 16
                    color: modelData.verdict === "pass" ? Theme.palette.ok
                         : modelData.verdict === "fail" ? Theme.palette.error : Theme.palette.muted
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: Theme.textScale * 1
                }
                ColumnLayout {
                    spacing: Theme.textScale * 2
                    Layout.fillWidth: true
                    VText {
                        text: modelData.title + " — " + modelData.verdictTitle
                        size: 13
                        Layout.fillWidth: true
                    }
                    VText {
                        text: modelData.detail
                        size: 12
                        color: Theme.palette.muted
                        Layout.fillWidth: true
                    }
                }
            }
        }
        VButton {
            objectName: "protectionCheckButton"
            text: Protection.buttonTitle
            iconName: "diagnostics"
            enabled: !Protection.running
            onClicked: Protection.run()
            Layout.topMargin: Theme.textScale * 2
            Layout.maximumWidth: parent.width
        }
    }
}
