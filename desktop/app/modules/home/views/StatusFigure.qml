import QtQuick

// One figure row: 25 px icon, value line over caption line.
Row {
    property string icon
    property string value
    property string caption
    property int valueSize: 10
    height: 40
    spacing: 6
    Image {
        anchors.verticalCenter: parent.verticalCenter
        width: 25; height: 25
        source: "qrc:/qt/qml/Brimo/Home/assets/images/" + parent.icon
        smooth: true
    }
    Column {
        anchors.verticalCenter: parent.verticalCenter
        Text { width: 84; text: value; color: "#ffffff"; font.pixelSize: valueSize; font.bold: true; elide: Text.ElideRight }
        Text { width: 84; text: caption; color: "#8d93a1"; font.pixelSize: 8; elide: Text.ElideRight }
    }
}
