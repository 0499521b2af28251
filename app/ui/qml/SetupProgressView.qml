import QtQuick
import QtQuick.Layouts
import Velkora 1.0

// The setup card, present while an activation runs (or always in the
// import sheet's variant, which is shown only while an import works).
SetupCard {
    importing: false
    visible: importing || Setup.running
}
