import QtQuick

// A footer button: tinted with its accent, outlined, bold label.
Rectangle {
    id: b
    property string label
    property color accent: "#3b82f6"
    readonly property bool defaultAccent: Qt.colorEqual(accent, "#3b82f6")
    signal tapped()
    height: 30
    radius: 8
    color: Qt.rgba(accent.r, accent.g, accent.b, 0.10)
    border.color: Qt.rgba(accent.r, accent.g, accent.b, 0.50)
    border.width: 1
    Text {
        anchors.centerIn: parent
        width: parent.width - 10
        horizontalAlignment: Text.AlignHCenter
        text: b.label
        color: b.defaultAccent ? "#93c5fd" : b.accent
        font.pixelSize: 11; font.bold: true
        elide: Text.ElideRight
    }
    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: b.tapped() }
}
