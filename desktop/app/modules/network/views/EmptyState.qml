import QtQuick

// An empty list: a broken-heart outline and a text.
Column {
    property string text
    spacing: 10
    anchors.centerIn: parent
    Image {
        anchors.horizontalCenter: parent.horizontalCenter
        source: "qrc:/qt/qml/Brimo/Network/assets/images/heart_broken.svg"
        width: 56; height: 56
        sourceSize: Qt.size(56, 56)
    }
    Text {
        objectName: "emptyText"
        anchors.horizontalCenter: parent.horizontalCenter
        text: parent.text
        color: "#8a919d"; font.pixelSize: 14
    }
}
