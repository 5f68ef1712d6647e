import QtQuick

// A page's title row: a short orange bar and the title.
Row {
    property alias text: label.text
    spacing: 10
    height: 28
    Rectangle { width: 4; height: 18; radius: 2; color: "#ff9800"; anchors.verticalCenter: parent.verticalCenter }
    Text {
        id: label
        anchors.verticalCenter: parent.verticalCenter
        color: "#e8eaef"; font.pixelSize: 18; font.bold: true
    }
}
