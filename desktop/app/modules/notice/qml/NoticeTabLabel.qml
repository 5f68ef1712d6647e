import QtQuick

// A tab label with the red count pill over its top-right corner.
Item {
    id: tab
    property string label
    property int count: 0
    property bool selected: false
    signal tapped()
    width: text.implicitWidth + 16 + (badge.visible ? 14 : 0)
    height: 40

    Text {
        id: text
        x: 8
        anchors.verticalCenter: parent.verticalCenter
        text: tab.label
        font.pixelSize: 14
        font.weight: tab.selected ? Font.Bold : Font.Medium
        color: tab.selected ? "#389bff" : Qt.rgba(1, 1, 1, 0.70)
    }
    Rectangle {
        visible: tab.selected
        x: text.x
        width: text.implicitWidth
        height: 2.5
        radius: 2
        color: "#389bff"
        anchors.bottom: parent.bottom
    }
    Rectangle {
        id: badge
        objectName: "tabBadge"
        readonly property string label: Notice.badgeText(tab.count)
        visible: label !== ""
        height: 16
        width: Math.max(16, badgeText.implicitWidth + 8)
        radius: 8
        color: "#ff5252"
        // 6 above the label, reaching 14 beyond its right edge.
        y: text.y - 6
        x: text.x + text.implicitWidth + 14 - width
        Text {
            id: badgeText
            objectName: "tabBadgeText"
            anchors.centerIn: parent
            text: badge.label
            color: "white"
            font.pixelSize: 10
            font.bold: true
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: tab.tapped()
    }
}
