import QtQuick
import QtQuick.Controls

// A subscription group: fold arrow, "SUB" badge, title with the member
// count, and speed test, refresh and (on the network screen) delete.
Rectangle {
    id: card
    property var entry: ({})
    property bool showDelete: true
    signal toggle()
    signal speedTest()
    signal refresh()
    signal deleteClicked()
    objectName: "groupCard"
    height: 46
    radius: 6
    color: "#1b1f27"
    border.width: 1
    border.color: "#262b35"

    Image {
        id: arrow
        objectName: "foldButton"
        x: 8
        anchors.verticalCenter: parent.verticalCenter
        width: 18; height: 18
        source: card.entry.expanded ? "qrc:/qt/qml/Brimo/Network/assets/images/chevron_down.svg"
                                    : "qrc:/qt/qml/Brimo/Network/assets/images/chevron_right.svg"
        MouseArea { anchors.fill: parent; anchors.margins: -6; cursorShape: Qt.PointingHandCursor; onClicked: card.toggle() }
    }
    Rectangle {
        id: badge
        anchors.left: arrow.right; anchors.leftMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        width: 40; height: 25; radius: 4
        color: card.entry.color || "#3a4150"
        Text { anchors.centerIn: parent; text: "SUB"; color: "white"; font.pixelSize: 11; font.bold: true }
    }
    Text {
        id: title
        objectName: "groupTitle"
        anchors.left: badge.right; anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        width: card.width - x - buttons.width - 20
        text: card.entry.title || ""
        color: "#e8eaef"; font.pixelSize: 13; font.bold: true
        elide: Text.ElideRight
    }
    MouseArea {
        x: badge.x; width: title.x + title.implicitWidth - badge.x; height: parent.height
        cursorShape: Qt.PointingHandCursor
        onClicked: card.toggle()
    }
    Row {
        id: buttons
        anchors.right: parent.right; anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Image {
            objectName: "speedButton"
            source: "qrc:/qt/qml/Brimo/Network/assets/images/speed.svg"
            width: 20; height: 20
            MouseArea {
                id: speedHover
                anchors.fill: parent; anchors.margins: -4; hoverEnabled: true
                cursorShape: Qt.PointingHandCursor; onClicked: card.speedTest()
            }
            ToolTip.visible: speedHover.containsMouse
            ToolTip.text: qsTr("subscription_speed_test")
        }
        Image {
            objectName: "refreshButton"
            source: "qrc:/qt/qml/Brimo/Network/assets/images/refresh.svg"
            width: 20; height: 20
            MouseArea {
                id: refreshHover
                anchors.fill: parent; anchors.margins: -4; hoverEnabled: true
                cursorShape: Qt.PointingHandCursor; onClicked: card.refresh()
            }
            ToolTip.visible: refreshHover.containsMouse
            ToolTip.text: qsTr("subscription_refresh")
        }
        Image {
            objectName: "groupDeleteButton"
            visible: card.showDelete
            source: "qrc:/qt/qml/Brimo/Network/assets/images/bin.svg"
            width: 20; height: 20
            MouseArea { anchors.fill: parent; anchors.margins: -4; cursorShape: Qt.PointingHandCursor; onClicked: card.deleteClicked() }
        }
    }
}
