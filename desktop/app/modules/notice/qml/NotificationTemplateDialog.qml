import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The pop-up card of a queued notice in one of five looks, chosen by its
// "visual_template".
Item {
    id: card
    property var notice: ({})
    property bool forced: false
    property bool showSkipAll: false
    property string link: ""
    signal skipAll()
    signal followLink()
    signal acknowledge()

    readonly property var looks: ({
        "membership_success": { bg: "#ff102a23", panel: "#ff183a31", accent: "#fff2cf6d", accent2: "#ff55c99f", title: "#fffff9e8", body: "#ffd4e8df", icon: "badge", featured: true },
        "recharge_success":   { bg: "#ff132932", panel: "#ff1b3944", accent: "#ff62d6d0", accent2: "#ffffc857", title: "#fff2feff", body: "#ffcfe8ec", icon: "wallet", featured: true },
        "gift_reward":        { bg: "#ff2a2033", panel: "#ff3a2b45", accent: "#fff5c96a", accent2: "#ffd894f5", title: "#fffff7e4", body: "#ffe6d8ec", icon: "gift", featured: true },
        "important_alert":    { bg: "#ff302124", panel: "#ff432c31", accent: "#ffff8a80", accent2: "#ffffc857", title: "#fffff4f3", body: "#ffebd6d4", icon: "alert", featured: true }
    })
    readonly property var style: looks[notice && notice.visual_template] || { bg: "#ff1e2126", panel: "#ff272b31", accent: "#ff42a5f5", accent2: "#ff65c7a5", title: "#ffffffff", body: "#ffc9cdd3", icon: "bell", featured: false }
    readonly property bool featured: style.featured
    readonly property string bodyText: (Notice.locale, Notice.content(notice))

    component AckButton: Button {
        objectName: "ackButton"
        text: card.forced ? qsTr("notify_action_ack_force") : qsTr("notify_action_ack")
        contentItem: Text {
            text: parent.text
            color: card.style.bg
            font.pixelSize: 14
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle { radius: 8; color: card.style.accent; implicitWidth: 96; implicitHeight: 36 }
        onClicked: card.acknowledge()
    }

    implicitWidth: 400
    implicitHeight: Math.min(500, column.implicitHeight + 48)

    Rectangle {
        id: shadow
        anchors.fill: frame
        anchors.margins: -3
        radius: 21
        color: Qt.rgba(0, 0, 0, 0.35)
    }
    Rectangle {
        id: frame
        objectName: "popupCard"
        anchors.fill: parent
        radius: 18
        color: card.style.bg
        border.width: 1
        border.color: Qt.rgba(Qt.color(card.style.title).r, Qt.color(card.style.title).g, Qt.color(card.style.title).b, 0.10)

        ColumnLayout {
            id: column
            x: 24; y: 24
            width: parent.width - 48
            spacing: 14

            Row {
                Layout.alignment: Qt.AlignHCenter
                spacing: 10
                NoticeIcon { visible: card.featured; name: "sparkle"; size: 14; color: card.style.accent; anchors.verticalCenter: parent.verticalCenter }
                Rectangle {
                    objectName: "iconTile"
                    width: card.featured ? 60 : 46
                    height: width
                    radius: 14
                    color: card.style.panel
                    NoticeIcon {
                        objectName: "popupIcon"
                        anchors.centerIn: parent
                        name: card.style.icon
                        size: card.featured ? 32 : 24
                        color: card.style.accent
                    }
                }
                NoticeIcon { visible: card.featured; name: "sparkle"; size: 14; color: card.style.accent2; anchors.verticalCenter: parent.verticalCenter }
            }
            Text {
                objectName: "popupTitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: (Notice.locale, Notice.title(card.notice))
                color: card.style.title
                font.bold: true
                font.pixelSize: card.featured ? 18 : 15
                wrapMode: Text.Wrap
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(220, bodyLabel.implicitHeight + 24)
                radius: 10
                color: card.style.panel
                visible: card.bodyText !== ""
                Flickable {
                    id: bodyScroll
                    anchors.fill: parent
                    anchors.margins: 12
                    contentHeight: bodyLabel.implicitHeight
                    clip: true
                    ScrollBar.vertical: ScrollBar {}
                    Text {
                        id: bodyLabel
                        objectName: "popupBody"
                        width: bodyScroll.width
                        text: card.bodyText
                        color: card.style.body
                        font.pixelSize: 13
                        lineHeight: 1.55
                        wrapMode: Text.Wrap
                        horizontalAlignment: card.featured ? Text.AlignHCenter : Text.AlignLeft
                    }
                }
            }
            // Centred; the acknowledge button moves to a second line when
            // the three do not fit on one.
            Column {
                id: buttons
                readonly property real needed: (skipButton.visible ? skipButton.implicitWidth + 8 : 0) +
                                               (linkButton.visible ? linkButton.implicitWidth + 8 : 0) +
                                               ackWide.implicitWidth
                readonly property bool oneLine: needed <= column.width
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 8
                    // Its own background in every state: the style's pressed
                    // fill is light grey, under which the light label vanished.
                    Button {
                        id: skipButton
                        objectName: "skipAllButton"
                        visible: card.showSkipAll
                        text: qsTr("notify_action_skip_all")
                        leftPadding: 14
                        rightPadding: 14
                        contentItem: Text {
                            text: parent.text
                            color: card.style.body
                            font.pixelSize: 14
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            implicitHeight: 36
                            radius: 8
                            color: skipButton.down ? card.style.panel
                                                   : skipButton.hovered ? Qt.rgba(Qt.color(card.style.panel).r, Qt.color(card.style.panel).g, Qt.color(card.style.panel).b, 0.6)
                                                                        : "transparent"
                            border.width: 1
                            border.color: Qt.rgba(Qt.color(card.style.body).r, Qt.color(card.style.body).g, Qt.color(card.style.body).b, skipButton.visualFocus ? 0.6 : 0.22)
                        }
                        onClicked: card.skipAll()
                    }
                    Button {
                        id: linkButton
                        objectName: "linkButton"
                        visible: card.link !== ""
                        flat: true
                        contentItem: Row {
                            spacing: 6
                            Text { text: qsTr(Notice.actionLabelKey(card.link)); color: card.style.accent2; font.pixelSize: 14; anchors.verticalCenter: parent.verticalCenter }
                            NoticeIcon { name: Notice.isInternal(card.link) ? "arrow" : "external"; size: 15; color: card.style.accent2; anchors.verticalCenter: parent.verticalCenter }
                        }
                        onClicked: card.followLink()
                    }
                    AckButton { id: ackWide; visible: buttons.oneLine }
                }
                AckButton { anchors.horizontalCenter: parent.horizontalCenter; visible: !buttons.oneLine }
            }
        }
    }
}
