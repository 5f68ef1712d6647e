import QtQuick

// The title bar's bell: the unread count as a red badge ("99+" from 100),
// a tap opens the information centre. No room without a notification
// controller.
Item {
    id: bell
    objectName: "notifyBellView"
    readonly property bool hasController: typeof NotificationController !== "undefined" && NotificationController !== null
    readonly property string badge: hasController ? Notice.badgeText(NotificationController.unreadCount) : ""
    visible: hasController
    width: visible ? 40 : 0
    height: 40

    Rectangle {
        anchors.fill: parent
        color: area.containsMouse ? Qt.rgba(1, 1, 1, 0.12) : "transparent"
    }
    NoticeIcon { anchors.centerIn: parent; name: "bell"; size: 18; color: "white" }
    Rectangle {
        objectName: "bellBadge"
        visible: bell.badge !== ""
        height: 15
        width: Math.max(15, badgeText.implicitWidth + 7)
        radius: 7.5
        color: "#ff5252"
        x: bell.width / 2 + 2
        y: 4
        Text {
            id: badgeText
            objectName: "bellBadgeText"
            anchors.centerIn: parent
            text: bell.badge
            color: "white"
            font.pixelSize: 10
            font.bold: true
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: Notice.openNotifyCenter()
    }
}
