import QtQuick

// One notification or announcement of the information centre.
Rectangle {
    id: item
    property var notice: ({})
    property bool read: false
    property bool hovered: false
    signal tapped()

    readonly property color levelColor: Notice.levelColor(notice.level)
    readonly property string titleText: (Notice.locale, Notice.title(notice))
    readonly property string contentText: (Notice.locale, Notice.content(notice))
    readonly property string timeText: Notice.formatTime(notice.created_at)
    readonly property string link: typeof notice.action_url === "string" ? notice.action_url : ""

    width: parent ? parent.width : 300
    height: column.implicitHeight + 24
    radius: 8
    color: hovered ? Qt.rgba(1, 1, 1, read ? 0.07 : 0.10) : Qt.rgba(1, 1, 1, read ? 0.03 : 0.06)
    border.width: 1
    border.color: read ? Qt.rgba(1, 1, 1, 0.08) : Qt.rgba(levelColor.r, levelColor.g, levelColor.b, 0.35)
    Behavior on color { ColorAnimation { duration: 120 } }

    Column {
        id: column
        x: 12; y: 12
        width: parent.width - 24
        spacing: 6
        Row {
            width: parent.width
            spacing: 8
            Rectangle { width: 3; height: 12; radius: 1.5; color: item.levelColor; anchors.verticalCenter: parent.verticalCenter }
            Text {
                objectName: "itemTitle"
                width: parent.width - 11 - (dot.visible ? 15 : 0)
                text: item.titleText === "" ? "\u2014" : item.titleText
                color: item.read ? Qt.rgba(1, 1, 1, 0.62) : "white"
                font.pixelSize: 14
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Rectangle {
                id: dot
                objectName: "unreadDot"
                visible: !item.read
                width: 7; height: 7; radius: 3.5
                color: "#ff5252"
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Text {
            visible: item.contentText !== ""
            width: parent.width
            text: item.contentText
            color: item.read ? Qt.rgba(1, 1, 1, 0.45) : Qt.rgba(1, 1, 1, 0.75)
            font.pixelSize: 13
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
        }
        Item {
            objectName: "bottomRow"
            visible: item.timeText !== "" || item.link !== ""
            width: parent.width
            height: visible ? 18 : 0
            Row {
                visible: item.link !== ""
                spacing: 2
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    text: qsTr(Notice.actionLabelKey(item.link))
                    color: item.levelColor
                    font.pixelSize: 12
                }
                NoticeIcon { name: "chevron"; size: 14; color: item.levelColor; anchors.verticalCenter: parent.verticalCenter }
            }
            Text {
                objectName: "timeText"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: item.timeText
                color: Qt.rgba(1, 1, 1, 0.38)
                font.pixelSize: 11
            }
        }
    }
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onEntered: item.hovered = true
        onExited: item.hovered = false
        onClicked: item.tapped()
    }
}
