import QtQuick

// A shortcut card: an icon on a gradient square, a title, a one-line
// subtitle and a chevron.
Rectangle {
    id: entry
    property color from: "#4f8cff"
    property color to: "#7b5cff"
    property string icon
    property string title
    property string subtitle
    // One line cut with an ellipsis, or wrapped whole.
    property bool subtitleOneLine: true
    property string subtitleObjectName
    signal tapped()
    width: parent ? parent.width : 300
    height: Math.max(64, lines.implicitHeight + 22)
    radius: 10
    color: area.containsMouse ? "#232833" : "#1d2129"
    border.color: "#272c36"
    Rectangle {
        id: square
        x: 14; anchors.verticalCenter: parent.verticalCenter
        width: 38; height: 38; radius: 9
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: entry.from }
            GradientStop { position: 1; color: entry.to }
        }
        Icon { anchors.centerIn: parent; name: entry.icon; size: 22 }
    }
    Column {
        id: lines
        x: square.x + square.width + 12
        width: entry.width - x - 40
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3
        Text { width: parent.width; text: entry.title; color: "#e8eaef"; font.pixelSize: 14; font.bold: true; wrapMode: Text.WordWrap }
        Text {
            objectName: entry.subtitleObjectName
            width: parent.width; text: entry.subtitle; color: "#8d93a1"; font.pixelSize: 12
            elide: entry.subtitleOneLine ? Text.ElideRight : Text.ElideNone
            wrapMode: entry.subtitleOneLine ? Text.NoWrap : Text.WordWrap
        }
    }
    Text { anchors.right: parent.right; anchors.rightMargin: 14; anchors.verticalCenter: parent.verticalCenter; text: "›"; color: "#7c8391"; font.pixelSize: 20 }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor; onClicked: entry.tapped() }
}
