import QtQuick

// One half of an order card's metrics strip.
Item {
    implicitHeight: metric.implicitHeight
    property string icon
    property string label
    property string value
    property color accent
    Column {
        id: metric
        anchors.verticalCenter: parent.verticalCenter
        x: 12; width: parent.width - 24
        spacing: 3
        // Narrow, label and value wrap rather than lose their ends.
        Row {
            spacing: 5
            Text { id: glyph; text: icon; color: accent; font.pixelSize: 12 }
            Text { width: Math.min(implicitWidth, metric.width - glyph.width - 5); text: label; color: "#8d93a1"; font.pixelSize: 11; wrapMode: Text.Wrap }
        }
        Text { width: parent.width; text: value; color: "white"; font.pixelSize: 13; font.bold: true; wrapMode: Text.Wrap }
    }
}
