import QtQuick

// A status word on a pale pill of its colour, at most 105 px wide.
Rectangle {
    id: pill
    property string text
    property color tone
    objectName: "statusPill"
    height: 22
    radius: 11
    width: Math.min(105, label.implicitWidth + 18)
    color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
    Text {
        id: label
        objectName: "statusPillText"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, 105 - 18)
        text: pill.text
        color: pill.tone
        font.pixelSize: 11; font.bold: true
        elide: Text.ElideRight
    }
}
