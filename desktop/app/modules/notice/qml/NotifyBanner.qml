import QtQuick

// The banner strip over the node list: one unacknowledged banner at a time,
// a counter and next arrow when there are several, and a close mark that
// acknowledges it.
Item {
    id: strip
    objectName: "notifyBanner"
    property int index: 0
    readonly property bool hasController: typeof NotificationController !== "undefined" && NotificationController !== null
    readonly property var entries: hasController ? Notice.visibleBanners(NotificationController.banners) : []
    readonly property int shownIndex: Notice.bannerIndex(index, entries.length)
    readonly property var entry: entries.length > 0 ? entries[shownIndex] : null
    readonly property string counterText: entries.length >= 2 ? (shownIndex + 1) + "/" + entries.length : ""

    width: parent ? parent.width : 400
    height: entries.length > 0 ? 34 + 8 : 0
    visible: entries.length > 0
    onEntriesChanged: if (index >= entries.length) index = 0

    NotifyDetailDialog { id: detail }

    Rectangle {
        width: parent.width
        height: 34
        radius: 6
        color: Qt.rgba(0x42 / 255, 0xa5 / 255, 0xf5 / 255, 0.14)
        border.color: Qt.rgba(0x42 / 255, 0xa5 / 255, 0xf5 / 255, 0.35)
        NoticeIcon { id: speaker; name: "speaker"; size: 16; color: "#42a5f5"; x: 10; anchors.verticalCenter: parent.verticalCenter }
        Text {
            objectName: "bannerTitle"
            anchors.left: speaker.right
            anchors.leftMargin: 8
            anchors.right: controls.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: strip.entry ? (Notice.locale, Notice.title(strip.entry)) : ""
            color: "white"
            font.pixelSize: 13
            elide: Text.ElideRight
            maximumLineCount: 1
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: if (strip.entry) detail.show(strip.entry)
            }
        }
        Row {
            id: controls
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Text {
                objectName: "bannerCounter"
                visible: strip.counterText !== ""
                text: strip.counterText
                color: "white"
                font.pixelSize: 12
                anchors.verticalCenter: parent.verticalCenter
            }
            Item {
                objectName: "bannerNext"
                visible: strip.entries.length >= 2
                width: 24; height: 24
                NoticeIcon { anchors.centerIn: parent; name: "chevron"; size: 14; color: "white" }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: strip.index = (strip.shownIndex + 1) % strip.entries.length
                }
            }
            Item {
                objectName: "bannerClose"
                width: 24; height: 24
                NoticeIcon { anchors.centerIn: parent; name: "close"; size: 12; color: "white" }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: if (strip.entry) Notice.ackBanner(strip.entry)
                }
            }
        }
    }
}
