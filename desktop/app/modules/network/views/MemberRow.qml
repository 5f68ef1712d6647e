import QtQuick

// A member of an unfolded subscription group, indented under its card. On
// the home page it also shows the selection and selects the node on a tap.
Item {
    id: member
    property var entry: ({})
    property bool selectable: false
    signal tapped()
    objectName: "memberRow"
    height: 42

    Rectangle {
        x: 34
        width: parent.width - 34
        height: parent.height
        radius: 6
        color: "#14171d"
        border.width: 1
        border.color: member.selectable && member.entry.selected ? "#d06c72" : "#20242c"

        Rectangle { x: 0; width: 3; height: parent.height - 12; y: 6; radius: 1.5; color: member.entry.color || "#3a4150" }
        Rectangle {
            id: badge
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            width: 36; height: 22; radius: 4
            color: Qt.rgba(Qt.color(member.entry.color || "#3a4150").r, Qt.color(member.entry.color || "#3a4150").g,
                           Qt.color(member.entry.color || "#3a4150").b, 0.78)
            Text { anchors.centerIn: parent; text: member.entry.badge || ""; color: "white"; font.pixelSize: 10; font.bold: true }
        }
        Text {
            id: name
            objectName: "memberName"
            anchors.left: badge.right; anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, parent.width - badge.x - badge.width - 30 - (latency.visible ? latency.width : 0) - dot.width)
            text: member.entry.title || ""
            color: "#d7dbe3"; font.pixelSize: 12
            elide: Text.ElideRight
        }
        LatencyBadge {
            id: latency
            anchors.left: name.right; anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            visible: (member.entry.latency || "").length > 0
            label: member.entry.latencyLabel || ""
            tone: member.entry.latencyColor || "#607d8b"
        }
        Rectangle {
            id: dot
            visible: member.selectable
            anchors.right: parent.right; anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            width: visible ? 16 : 0; height: 16; radius: 8
            color: "transparent"
            border.width: 2; border.color: "#d06c72"
            Rectangle {
                anchors.centerIn: parent
                visible: !!member.entry.selected
                width: 8; height: 8; radius: 4; color: "#d06c72"
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: member.selectable
            cursorShape: member.selectable ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: member.tapped()
        }
    }
}
