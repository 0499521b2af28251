import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Velkora 1.0

// The frame shared by the in-window sheet and alerts: a modal card centred
// over the window that dims what is behind it. Content taller than the
// window scrolls inside the frame. The dialog's own header and footer are
// not used: each sheet lays out its title and buttons itself.
Dialog {
    id: root
    default property alias content: column.data
    // Items placed over the content's top-right corner (a close button),
    // outside the column so they never push the content around.
    property alias corner: cornerHolder.data
    property real preferredWidth: Theme.textScale * 460

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    padding: 0
    header: null
    footer: null
    width: Math.min(preferredWidth, (parent ? parent.width : preferredWidth) - 32)
    height: Math.min(flick.contentHeight, (parent ? parent.height : flick.contentHeight) - 32)

    // A scrim in the sidebar's hue; deeper on the dark scheme, where the
    // sidebar colour alone hardly darkens the window.
    T.Overlay.modal: Rectangle {
        readonly property color base: Theme.palette.dark ? Qt.darker(Theme.palette.nav, 2.2) : Theme.palette.nav
        color: Qt.rgba(base.r, base.g, base.b, Theme.palette.dark ? 0.6 : 0.45)
    }

    enter: Transition {
        enabled: !Theme.reduceMotion
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 120 }
    }
    exit: Transition {
        enabled: !Theme.reduceMotion
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 100 }
    }

    background: Rectangle {
        radius: 14
        color: Theme.palette.surface
        border.width: 1
        border.color: Theme.palette.border
    }

    contentItem: Flickable {
        id: flick
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight + 2 * pad
        boundsBehavior: Flickable.StopAtBounds
        readonly property real pad: Theme.textScale * 22
        ScrollBar.vertical: VScrollBar { }

        ColumnLayout {
            id: column
            x: flick.pad
            y: flick.pad
            width: flick.width - 2 * flick.pad
            spacing: Theme.textScale * 12
        }
        Item {
            id: cornerHolder
            x: flick.pad
            y: flick.pad
            width: column.width
            height: childrenRect.height
        }
    }
}
