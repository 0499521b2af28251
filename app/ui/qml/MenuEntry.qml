import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velkora 1.0

// An entry of the window's menu: title on the left, its shortcut on the right.
MenuItem {
    id: entry
    leftPadding: Theme.textScale * 12
    rightPadding: Theme.textScale * 12
    topPadding: Theme.textScale * 6
    bottomPadding: Theme.textScale * 6
    opacity: enabled ? 1 : 0.45
    contentItem: RowLayout {
        spacing: Theme.textScale * 24
        VText {
            text: entry.text
            size: 13
            color: entry.highlighted ? Theme.palette.accentInk : Theme.palette.text
            wrapMode: Text.NoWrap
            Layout.fillWidth: true
        }
        VText {
            text: entry.action && entry.action.shortcutText !== undefined ? entry.action.shortcutText : ""
            size: 12
            color: entry.highlighted ? Theme.palette.accentInk : Theme.palette.muted
            wrapMode: Text.NoWrap
        }
    }
    background: Rectangle {
        implicitWidth: Theme.textScale * 220
        radius: 6
        color: entry.highlighted ? Theme.palette.accent : "transparent"
    }
}
