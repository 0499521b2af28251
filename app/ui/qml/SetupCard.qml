import QtQuick
import QtQuick.Layouts
import Velkora 1.0

// Guides the user through the system's approval of the VPN component while
// an activation runs; in the import sheet it explains that the profile is
// saved once the approval arrives.
Card {
    id: root
    property bool importing: false

    fill: Theme.palette.elevated
    stroke: Setup.awaitingApproval ? Theme.palette.warn : Theme.palette.border

    Accessible.role: Accessible.Grouping
    Accessible.name: Setup.title
    Accessible.description: Setup.instructions

    // A card that appears again starts without the manual hint.
    onVisibleChanged: if (visible) Setup.resetCard()
    Component.onCompleted: if (visible) Setup.resetCard()

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.textScale * 10

        VLabel {
            title: Setup.title
            icon: "access"
            size: 17
            iconColor: Setup.awaitingApproval ? Theme.palette.warn : Theme.palette.accent
            Layout.fillWidth: true
        }
        VText {
            text: Setup.instructions
            size: 13
            Layout.fillWidth: true
        }
        RowLayout {
            visible: !Setup.awaitingApproval
            spacing: Theme.textScale * 8
            Layout.fillWidth: true
            Spinner {
                visible: !Theme.reduceMotion
                diameter: Theme.textScale * 16
                Accessible.name: "Настройка VPN выполняется"
            }
            VText {
                visible: Theme.reduceMotion
                text: "Настройка выполняется"
                size: 12
                color: Theme.palette.muted
                Layout.fillWidth: true
            }
        }
        VButton {
            visible: Setup.awaitingApproval && Setup.canOpenSettings
            variant: "prominent"
            text: Wording.openSettings
            iconName: "settings"
            Accessible.description: "Откроет системные настройки. Разрешение нужно подтвердить самостоятельно."
            onClicked: Setup.openSettings()
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
        }
        // Waiting for the approval: the spinner beside the note that the
        // setup goes on by itself once it arrives.
        RowLayout {
            visible: Setup.awaitingApproval
            spacing: Theme.textScale * 8
            Layout.fillWidth: true
            Spinner {
                visible: !Theme.reduceMotion
                diameter: Theme.textScale * 16
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: Theme.textScale * 1
                Accessible.name: "Настройка VPN выполняется"
            }
            VText {
                text: root.importing ? Setup.importApprovalNote : Setup.approvalNote
                size: 12
                color: Theme.palette.muted
                Layout.fillWidth: true
            }
        }
        VText {
            visible: Setup.settingsUnavailable
            text: Wording.settingsManualHint
            size: 13
            color: Theme.palette.warn
            Layout.fillWidth: true
        }
        VButton {
            visible: Setup.canCancel
            text: "Отменить ожидание"
            onClicked: Setup.cancel()
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
        }
        VText {
            visible: Setup.canCancel
            text: Wording.setupCancelNote
            size: 12
            color: Theme.palette.muted
            Layout.fillWidth: true
        }
    }
}
