import QtQuick

// One half of an order card's metrics strip.
Item {
    property string icon
    property string label
    property string value
    property color accent
    Column {
        anchors.verticalCenter: parent.verticalCenter
        x: 12; width: parent.width - 24
        spacing: 3
        Row {
            spacing: 5
            Text { text: icon; color: accent; font.pixelSize: 12 }
            Text { text: label; color: "#8d93a1"; font.pixelSize: 11; elide: Text.ElideRight }
        }
        Text { width: parent.width; text: value; color: "white"; font.pixelSize: 13; font.bold: true; elide: Text.ElideRight }
    }
}
