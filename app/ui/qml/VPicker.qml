import QtQuick
import QtQuick.Controls.Basic
import Velkora 1.0

// A menu picker over a list of {value, title}. `current` is the chosen value;
// `picked(value)` reports the user's choice.
ComboBox {
    id: control
    property var current
    property string fallbackText: ""
    signal picked(var value)

    textRole: "title"
    valueRole: "value"
    currentIndex: {
        var rows = model
        if (!rows) return -1
        for (var i = 0; i < rows.length; ++i)
            if (rows[i].value === current) return i
        return -1
    }
    displayText: currentIndex >= 0 ? currentText : fallbackText
    activeFocusOnTab: true
    hoverEnabled: true
    font.pixelSize: Theme.textScale * 13
    leftPadding: Theme.textScale * 12
    rightPadding: Theme.textScale * 12 + indicatorIcon.width + 8
    topPadding: Theme.textScale * 6
    bottomPadding: Theme.textScale * 6
    implicitWidth: Math.max(Theme.textScale * 160, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(32, implicitContentHeight + topPadding + bottomPadding)
    // Dimmed when disabled on its own; a disabled area around it dims
    // itself and everything in it evenly.
    opacity: !enabled && (!parent || parent.enabled) ? 0.45 : 1

    Accessible.name: displayText
    onActivated: function(index) { control.picked(model[index].value) }

    // The widest title, so the picker does not change width with the choice.
    TextMetrics {
        id: widest
        font.pixelSize: Theme.textScale * 13
        font.family: Theme.fontFamily
        text: {
            var best = control.displayText
            var rows = control.model
            if (rows)
                for (var i = 0; i < rows.length; ++i)
                    if (String(rows[i].title).length > best.length) best = String(rows[i].title)
            return best
        }
    }

    contentItem: Item {
        implicitWidth: Math.ceil(widest.advanceWidth) + 2
        implicitHeight: shown.implicitHeight
        VText {
            id: shown
            anchors.fill: parent
            text: control.displayText
            size: 13
            verticalAlignment: Text.AlignVCenter
            // A choice is a word or two: one line, cut short only when the
            // window leaves the picker less than its widest title.
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
        }
    }

    indicator: Icon {
        id: indicatorIcon
        x: control.width - width - Theme.textScale * 10
        y: (control.height - height) / 2
        name: "chevron"
        size: Theme.textScale * 14
        rotation: 90
        color: Theme.palette.muted
    }

    background: Rectangle {
        radius: 8
        color: control.hovered ? Theme.palette.quiet : Theme.palette.elevated
        border.width: 1
        border.color: control.pressed || control.popup.visible ? Theme.palette.accent : Theme.palette.inputBorder
        FocusRing { target: control; baseRadius: 8 }
    }

    delegate: ItemDelegate {
        id: row
        required property var modelData
        required property int index
        width: ListView.view ? ListView.view.width : implicitWidth
        hoverEnabled: true
        highlighted: control.highlightedIndex === index
        leftPadding: Theme.textScale * 10
        rightPadding: Theme.textScale * 10
        topPadding: Theme.textScale * 6
        bottomPadding: Theme.textScale * 6
        contentItem: Row {
            spacing: Theme.textScale * 6
            Icon {
                name: "check"
                size: Theme.textScale * 14
                color: Theme.palette.accent
                opacity: control.currentIndex === row.index ? 1 : 0
                anchors.verticalCenter: parent.verticalCenter
            }
            VText {
                text: row.modelData.title
                size: 13
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                width: row.availableWidth - Theme.textScale * 20
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        background: Rectangle {
            radius: 6
            color: row.highlighted || row.hovered ? Theme.palette.accentSoft : "transparent"
        }
        Accessible.name: modelData.title
    }

    popup: Popup {
        // Right-aligned with the field, which sits at the right of its row.
        x: control.width - width
        y: control.height + 4
        width: Math.max(control.width, Theme.textScale * 200)
        implicitHeight: Math.min(contentItem.implicitHeight + topPadding + bottomPadding, control.Window.height - 40)
        padding: 4
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.popup.visible ? control.delegateModel : null
            currentIndex: control.highlightedIndex
        }
        background: Rectangle {
            radius: 10
            color: Theme.palette.elevated
            border.width: 1
            border.color: Theme.palette.border
        }
    }
}
