import QtQuick

// The current membership and its expiry, on top of the order list.
Rectangle {
    id: card
    property var c
    property color accent
    objectName: "orderMembershipCard"
    height: 68
    radius: 16
    color: Qt.rgba(1, 1, 1, 0.05)
    border.color: Qt.rgba(1, 1, 1, 0.07)
    Rectangle {
        id: icon
        x: 14; anchors.verticalCenter: parent.verticalCenter
        width: 40; height: 40; radius: 12
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: "#389bff" }
            GradientStop { position: 1; color: "#7868f6" }
        }
        Text { anchors.centerIn: parent; text: "♛"; color: "white"; font.pixelSize: 20 }
    }
    Column {
        anchors.left: icon.right; anchors.leftMargin: 12
        anchors.right: divider.left; anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3
        Text { text: qsTr("order_history_current_membership"); color: "#8d93a1"; font.pixelSize: 11 }
        Text {
            objectName: "orderMembershipName"
            width: parent.width
            text: (c.currentMembership, AppController.language, c.membershipNameText())
            color: "white"; font.pixelSize: 15; font.bold: true; elide: Text.ElideRight
        }
    }
    Rectangle { id: divider; anchors.right: expiry.left; anchors.rightMargin: 12; width: 1; height: 36; color: Qt.rgba(1, 1, 1, 0.12); anchors.verticalCenter: parent.verticalCenter }
    Column {
        id: expiry
        anchors.right: parent.right; anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(150, Math.max(e1.implicitWidth, e2.implicitWidth))
        spacing: 3
        Text { id: e1; width: parent.width; horizontalAlignment: Text.AlignRight; text: qsTr("order_history_expires"); color: "#8d93a1"; font.pixelSize: 11; elide: Text.ElideRight }
        Text {
            id: e2
            objectName: "orderMembershipExpiry"
            width: parent.width; horizontalAlignment: Text.AlignRight
            text: (c.currentMembership, AppController.language, c.membershipExpiryText())
            color: "white"; font.pixelSize: 13; font.bold: true; elide: Text.ElideRight
        }
    }
}
