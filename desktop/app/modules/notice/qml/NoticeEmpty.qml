import QtQuick

// The centred empty message of the information centre's lists.
Item {
    property string icon: "bell"
    property string textKey: "notify_empty"
    Column {
        anchors.centerIn: parent
        spacing: 10
        NoticeIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: parent.parent.icon
            size: 64
            color: Qt.rgba(1, 1, 1, 0.24)
        }
        Text {
            objectName: "emptyText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr(parent.parent.textKey)
            color: Qt.rgba(1, 1, 1, 0.38)
            font.pixelSize: 14
        }
    }
}
