import QtQuick

// A latency pill: the label in its colour on that colour at 12 %, outlined at 28 %.
Rectangle {
    id: badge
    property string label
    property color tone: "#607d8b"
    objectName: "latencyBadge"
    height: 20
    width: text.implicitWidth + 14
    radius: 10
    color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
    border.width: 1
    border.color: Qt.rgba(tone.r, tone.g, tone.b, 0.28)
    Text {
        id: text
        anchors.centerIn: parent
        text: badge.label
        color: badge.tone
        font.pixelSize: 11; font.bold: true
    }
}
