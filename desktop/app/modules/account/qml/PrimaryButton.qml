import QtQuick
import QtQuick.Controls

// A full-width button with rounded ends.
Button {
    id: btn
    implicitHeight: 50
    hoverEnabled: true
    contentItem: Text {
        text: btn.text
        color: "white"; font.pixelSize: 15; font.bold: true
        horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: height / 2
        color: btn.down ? "#2a7fd6" : btn.hovered ? "#4aa5ff" : "#389bff"
    }
}
