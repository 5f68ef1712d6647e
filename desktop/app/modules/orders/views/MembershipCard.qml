import QtQuick

// The current membership and its expiry, on top of the order list.
Rectangle {
    id: card
    property var c
    property color accent
    objectName: "orderMembershipCard"
    // The expiry sits at the right; when the name would not show whole beside
    // it, the expiry goes under the name and the name takes the width.
    readonly property real nameRoom: width - 66 - 14
    readonly property real expiryWidth: Math.min(150, Math.max(e1.implicitWidth, e2.implicitWidth))
    readonly property bool stacked: nameText.implicitWidth > nameRoom - expiryWidth - 25
    height: stacked ? Math.max(68, nameBlock.height + 8 + expiry.height + 28) : 68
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
        id: nameBlock
        anchors.left: icon.right; anchors.leftMargin: 12
        width: card.stacked ? card.nameRoom : card.nameRoom - card.expiryWidth - 25
        y: card.stacked ? 14 : (card.height - height) / 2
        spacing: 3
        Text { width: parent.width; text: qsTr("order_history_current_membership"); color: "#8d93a1"; font.pixelSize: 11; wrapMode: Text.WordWrap }
        Text {
            id: nameText
            objectName: "orderMembershipName"
            width: parent.width
            text: (c.currentMembership, AppController.language, c.membershipNameText())
            color: "white"; font.pixelSize: 15; font.bold: true; elide: Text.ElideRight
        }
    }
    Rectangle { id: divider; visible: !card.stacked; anchors.right: expiry.left; anchors.rightMargin: 12; width: 1; height: 36; color: Qt.rgba(1, 1, 1, 0.12); anchors.verticalCenter: parent.verticalCenter }
    Column {
        id: expiry
        anchors.right: parent.right; anchors.rightMargin: 14
        y: card.stacked ? nameBlock.y + nameBlock.height + 8 : (card.height - height) / 2
        width: card.expiryWidth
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
