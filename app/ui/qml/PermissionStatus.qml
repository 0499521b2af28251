import QtQuick
import QtQuick.Layouts
import Velkora 1.0

// Whether the VPN component is ready, in the settings' profile card.
ColumnLayout {
    spacing: Theme.textScale * 6
    Accessible.role: Accessible.StaticText
    Accessible.name: "Разрешения VPN. " + Setup.permissionText

    VLabel {
        title: "Разрешения VPN"
        icon: "access"
        size: 14
        weight: Font.Medium
        Layout.fillWidth: true
    }
    VText {
        text: Setup.permissionText
        size: 13
        color: Theme.palette.muted
        Layout.fillWidth: true
    }
}
