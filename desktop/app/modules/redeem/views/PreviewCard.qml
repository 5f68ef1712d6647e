import QtQuick
import Brimo.Redeem.Native
import QtQuick.Controls

// The preview of a valid code: type, title, code, reward, memberships, owner notice, confirm.
Rectangle {
    id: card
    property var preview: null
    property bool redeeming: false
    signal confirmRequested()
    objectName: "redeemPreviewCard"
    readonly property color green: "#35b77a"
    readonly property var p: preview ? preview : ({ type: "", title: "", code: "", codeMasked: "", reward: ({}),
                                                     ownerReward: ({}), currentMembership: ({}), projectedMembership: ({}), expiresAt: 0 })
    height: col.implicitHeight + 36
    radius: 22
    color: Qt.rgba(0.21, 0.72, 0.48, 0.06)
    border.color: Qt.rgba(0.21, 0.72, 0.48, 0.45)
    Column {
        id: col
        x: 18; y: 18
        width: parent.width - 36
        spacing: 14
        Item {
            width: parent.width
            height: head.implicitHeight
            Rectangle {
                id: tile
                width: 46; height: 46; radius: 14
                color: Qt.rgba(0.21, 0.72, 0.48, 0.14)
                Glyph { anchors.centerIn: parent; name: "check_circle"; color: card.green; font.pixelSize: 22 }
            }
            // The title and code run under the pill; the badge goes below
            // it when the two do not fit side by side.
            Column {
                id: head
                anchors.left: tile.right; anchors.leftMargin: 12
                anchors.right: parent.right
                spacing: 5
                BadgeLine { type: card.p.type; pill: pill }
                Text {
                    objectName: "previewTitle"
                    width: parent.width
                    text: card.p.title.length > 0 ? card.p.title : qsTr("redeem_preview_valid")
                    color: "white"; font.pixelSize: 16; font.bold: true; elide: Text.ElideRight
                }
                Text {
                    objectName: "previewCode"
                    text: card.p.code.length > 0 ? card.p.code : card.p.codeMasked
                    color: Qt.rgba(1, 1, 1, 0.6); font.pixelSize: 11; font.letterSpacing: 1.2
                }
            }
            StatusPill { id: pill; anchors.right: parent.right; text: qsTr("redeem_status_available"); tone: card.green }
        }
        RewardPanel { width: parent.width; reward: card.p.reward; compact: false }
        InfoRow {
            label: qsTr("redeem_current_membership")
            value: card.p.currentMembership.groupName ? card.p.currentMembership.groupName : qsTr("redeem_non_member")
        }
        InfoRow { label: qsTr("redeem_after_membership"); value: card.p.projectedMembership.groupName || "" }
        InfoRow { label: qsTr("redeem_after_expiry"); value: (AppController.language, RedeemTexts.formatTime(card.p.projectedMembership.expdate || 0)) }
        InfoRow {
            objectName: "previewCodeExpires"
            visible: card.p.expiresAt > 0
            label: qsTr("redeem_code_expires"); value: RedeemTexts.formatTime(card.p.expiresAt)
        }
        Rectangle {
            objectName: "ownerRewardNotice"
            visible: RedeemTexts.showsOwnerRewardNotice(card.p.ownerReward)
            width: parent.width
            height: visible ? notice.implicitHeight + 20 : 0
            radius: 12
            color: Qt.rgba(0.21, 0.72, 0.48, 0.10)
            border.color: Qt.rgba(0.21, 0.72, 0.48, 0.28)
            Row {
                x: 12; y: 10
                spacing: 8
                Glyph { name: "redeem"; color: card.green; font.pixelSize: 14 }
                Text {
                    id: notice
                    width: card.width - 36 - 24 - 30
                    wrapMode: Text.Wrap
                    text: (AppController.language, RedeemTexts.tp("redeem_owner_reward_preview", { duration: RedeemTexts.rewardDuration(card.p.ownerReward) }))
                    color: card.green; font.pixelSize: 12
                }
            }
        }
        Button {
            id: go
            objectName: "redeemConfirmButton"
            width: parent.width
            height: 47
            enabled: !card.redeeming
            onClicked: card.confirmRequested()
            background: Rectangle { radius: 14; color: go.enabled ? card.green : Qt.rgba(0.21, 0.72, 0.48, 0.4) }
            contentItem: Item {
                Row {
                    anchors.centerIn: parent
                    spacing: 8
                    BusyIndicator { visible: card.redeeming; running: visible; width: 18; height: 18; anchors.verticalCenter: parent.verticalCenter }
                    Glyph { visible: !card.redeeming; name: "redeem"; color: "white"; font.pixelSize: 14; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        objectName: "redeemConfirmLabel"
                        anchors.verticalCenter: parent.verticalCenter
                        text: card.redeeming ? qsTr("redeem_processing") : qsTr("redeem_confirm")
                        color: "white"; font.pixelSize: 15; font.bold: true
                        fontSizeMode: Text.HorizontalFit; minimumPixelSize: 9
                        width: Math.min(implicitWidth, go.width - 60)
                }
                }
            }
        }
    }
}
