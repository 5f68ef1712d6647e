import QtQuick

// A single node of the nodes tab: colour badge, name, latency, edit and delete.
Rectangle {
    id: row
    property var entry: ({})
    signal editClicked()
    signal deleteClicked()
    objectName: "nodeRow"
    height: 46
    radius: 6
    color: "#1b1f27"
    border.width: 1
    border.color: "#262b35"

    Rectangle {
        id: badge
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        width: 40; height: 25; radius: 4
        color: row.entry.color || "#3a4150"
        Text { anchors.centerIn: parent; text: row.entry.badge || ""; color: "white"; font.pixelSize: 11; font.bold: true }
    }
    Text {
        id: name
        objectName: "nodeName"
        anchors.left: badge.right; anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, row.width - badge.width - buttons.width - (latency.visible ? latency.implicitWidth : 0) - 60)
        text: row.entry.title || ""
        color: "#e8eaef"; font.pixelSize: 13
        elide: Text.ElideRight
    }
    Text {
        id: latency
        objectName: "latencyText"
        anchors.left: name.right; anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        visible: (row.entry.latency || "").length > 0
        text: row.entry.latencyLabel || ""
        color: row.entry.latencyColor || "#607d8b"
        font.pixelSize: 12; font.bold: true
    }
    Row {
        id: buttons
        anchors.right: parent.right; anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        Image {
            objectName: "editButton"
            source: "qrc:/qt/qml/Brimo/Network/assets/images/edit.svg"
            width: 20; height: 20
            MouseArea { anchors.fill: parent; anchors.margins: -4; cursorShape: Qt.PointingHandCursor; onClicked: row.editClicked() }
        }
        Image {
            objectName: "deleteButton"
            source: "qrc:/qt/qml/Brimo/Network/assets/images/bin.svg"
            width: 20; height: 20
            MouseArea { anchors.fill: parent; anchors.margins: -4; cursorShape: Qt.PointingHandCursor; onClicked: row.deleteClicked() }
        }
    }
}
