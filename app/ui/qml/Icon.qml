import QtQuick
import QtQuick.Layouts
import Velkora 1.0

// A monochrome icon tinted in any palette colour. Purely decorative: the
// control around it carries the accessible name.
Image {
    id: root
    property string name
    property real size: 16
    property color color: Theme.palette.text

    // The provider wants the hex digits without "#"; palette colours are opaque.
    source: name.length > 0 ? "image://icon/" + name + "/" + String(color).substring(1) : ""
    sourceSize: Qt.size(Math.ceil(size), Math.ceil(size))
    width: size
    height: size
    // Inside layouts the declared size wins over the picture's own size.
    Layout.preferredWidth: size
    Layout.preferredHeight: size
    fillMode: Image.PreserveAspectFit
    smooth: true
    asynchronous: false
    Accessible.ignored: true
}
