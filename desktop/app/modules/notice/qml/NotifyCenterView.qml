import QtQuick
import QtQuick.Controls
import Brimo.Widgets

// The information centre ("/notify_center"): notifications, announcements
// and help articles of the notification controller, in three tabs.
Rectangle {
    id: page
    objectName: "notifyCenterView"
    property string routeName
    property var routeArgs
    property var routeParams
    property string pageName
    property int currentTab: 0
    color: "#15171d"

    readonly property bool hasController: typeof NotificationController !== "undefined" && NotificationController !== null
    readonly property var notifications: hasController ? NotificationController.notifications : []
    readonly property var announcements: hasController ? NotificationController.announcements : []
    readonly property var articles: hasController ? NotificationController.helpArticleList : []
    readonly property bool loading: hasController && NotificationController.loading

    // A quiet reload right after opening.
    Component.onCompleted: if (hasController) Qt.callLater(function() { NotificationController.feedQuietly(); })

    Connections {
        target: Notice
        function onDetailRequested(n) { if (page.visible) detail.show(n); }
    }

    NotifyDetailDialog { id: detail }
    HelpArticleDialog { id: helpDialog }

    CustomContainer {
        anchors.fill: parent
        anchors.margins: 10
        padding: 10

        Item {
            id: header
            width: parent.width
            // When the title and the actions do not fit on one line, the
            // actions move under the title.
            readonly property bool stacked: title.x + titleMetrics.advanceWidth + 12 + actions.width > width
            // The title's one-line width, apart from the wrapped text's own layout.
            TextMetrics { id: titleMetrics; font: title.font; text: title.text }
            readonly property real titleLine: Math.max(36, title.height + 8)
            height: stacked ? titleLine + actions.height : 36
            Rectangle { id: accentBar; width: 4; height: 18; radius: 2; color: "#389bff"; y: (36 - height) / 2 }
            Text {
                id: title
                objectName: "notifyTitle"
                anchors.left: accentBar.right
                anchors.leftMargin: 8
                y: (header.titleLine - height) / 2
                width: Math.min(Math.ceil(titleMetrics.advanceWidth) + 1, header.width - x)
                wrapMode: Text.WordWrap
                text: qsTr("notify_center")
                color: "white"
                font.pixelSize: 17
                font.bold: true
            }
            Row {
                id: actions
                anchors.right: parent.right
                y: header.stacked ? header.titleLine : (36 - height) / 2
                spacing: 6
                Item {
                    width: 32; height: 32
                    BusyIndicator {
                        objectName: "refreshSpinner"
                        anchors.fill: parent
                        visible: page.loading
                        running: visible
                    }
                    ToolButton {
                        objectName: "refreshButton"
                        anchors.fill: parent
                        visible: !page.loading
                        background: null
                        contentItem: NoticeIcon { name: "refresh"; size: 18; color: Qt.rgba(1, 1, 1, 0.75) }
                        onClicked: if (page.hasController && !page.loading) NotificationController.refresh()
                    }
                }
                Button {
                    objectName: "readAllButton"
                    visible: page.currentTab !== 2
                    flat: true
                    text: qsTr("notify_read_all")
                    contentItem: Text { text: parent.text; color: "#389bff"; font.pixelSize: 14; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                    onClicked: if (page.hasController) NotificationController.markAllRead()
                }
            }
        }

        // The three tabs; in a narrow page their row scrolls sideways.
        Flickable {
            id: tabs
            objectName: "noticeTabs"
            y: header.height + 5
            width: parent.width
            height: 40
            contentWidth: tabRow.width
            contentHeight: height
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            interactive: contentWidth > width
            clip: true
            Row {
            id: tabRow
            height: 40
            NoticeTabLabel {
                objectName: "tabNotifications"
                label: qsTr("notify_tab_notification")
                count: Notice.countUnflagged(page.notifications, "is_read")
                selected: page.currentTab === 0
                onTapped: page.currentTab = 0
            }
            NoticeTabLabel {
                objectName: "tabAnnouncements"
                label: qsTr("notify_tab_announcement")
                count: Notice.countUnflagged(page.announcements, "acked")
                selected: page.currentTab === 1
                onTapped: page.currentTab = 1
            }
            NoticeTabLabel {
                objectName: "tabHelp"
                label: qsTr("notify_tab_help")
                count: 0
                selected: page.currentTab === 2
                onTapped: page.currentTab = 2
            }
            }
        }

        Item {
            id: body
            y: tabs.y + tabs.height + 8
            width: parent.width
            height: parent.height - y

            ListView {
                id: notifList
                objectName: "notificationList"
                anchors.fill: parent
                visible: page.currentTab === 0
                clip: true
                spacing: 10
                model: page.notifications
                delegate: NotifyItem {
                    width: notifList.width
                    notice: modelData
                    read: modelData.is_read === true
                    onTapped: Notice.tapNotification(modelData)
                }
            }
            NoticeEmpty { anchors.fill: parent; visible: page.currentTab === 0 && page.notifications.length === 0 }

            ListView {
                id: annList
                objectName: "announcementList"
                anchors.fill: parent
                visible: page.currentTab === 1
                clip: true
                spacing: 10
                model: page.announcements
                delegate: NotifyItem {
                    width: annList.width
                    notice: modelData
                    read: modelData.acked === true
                    onTapped: Notice.tapAnnouncement(modelData)
                }
            }
            NoticeEmpty { anchors.fill: parent; visible: page.currentTab === 1 && page.announcements.length === 0 }

            HelpList {
                id: helpList
                objectName: "helpList"
                anchors.fill: parent
                visible: page.currentTab === 2
                articles: page.articles
                onOpenArticle: function(a) { helpDialog.show(a); }
            }
        }
    }
}
