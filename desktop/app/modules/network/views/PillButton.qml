import QtQuick
import QtQuick.Controls

// A small rounded button with a caption and an optional icon.
Rectangle {
    id: pill
    property string caption
    property string icon
    property color tint: "#389bff"
    property int maxCaptionWidth: 176
    property int fontSize: 12
    property string tooltip
    signal clicked()
    // The width the caption needs uncut (rows of same-size pills use the widest).
    readonly property real naturalWidth: (icon.length > 0 ? 18 : 0) + label.implicitWidth + 20
    radius: height / 2
    height: 28
    width: row.implicitWidth + 20
    color: hover.containsMouse ? Qt.lighter(tint, 1.15) : tint
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Image {
            visible: pill.icon.length > 0
            source: pill.icon
            width: 14; height: 14
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: label
            text: pill.caption
            color: "white"; font.pixelSize: pill.fontSize; font.bold: true
            elide: Text.ElideRight
            width: Math.min(implicitWidth, pill.maxCaptionWidth)
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    MouseArea {
        id: hover
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: pill.clicked()
    }
    ToolTip.visible: tooltip.length > 0 && hover.containsMouse
    ToolTip.text: tooltip
    ToolTip.delay: 600
}
