import QtQuick
import Brimo.Redeem.Native

// One redeemed code: type, membership credited, time, reward, code, expiry after.
Rectangle {
    id: card
    property var entry
    objectName: "historyCard"
    readonly property string lang: AppController.language
    height: col.implicitHeight + 32 + 12
    color: "transparent"
    Rectangle { width: parent.width; height: parent.height - 12; radius: 18; color: Qt.rgba(1, 1, 1, 0.03); border.color: Qt.rgba(1, 1, 1, 0.07) }
    Column {
        id: col
        x: 16; y: 16
        width: parent.width - 32
        Item {
            width: parent.width
            height: Math.max(43, head.implicitHeight)
            Rectangle {
                id: tile
                width: 43; height: 43; radius: 13
                color: Qt.rgba(0.21, 0.72, 0.48, 0.12)
                Glyph { anchors.centerIn: parent; name: "gift"; color: "#35b77a"; font.pixelSize: 20 }
            }
            // The title runs under the pill; the badge goes below it when
            // the two do not fit side by side.
            Column {
                id: head
                anchors.left: tile.right; anchors.leftMargin: 12
                anchors.right: parent.right
                BadgeLine { type: card.entry.type; pill: pill }
                Item { width: 1; height: 5 }
                Text {
                    objectName: "historyTitle"
                    width: parent.width
                    text: (card.lang, card.entry.reward.groupName.length > 0 ? card.entry.reward.groupName : qsTr("redeem_membership_reward"))
                    color: "white"; font.pixelSize: 15; font.weight: Font.ExtraBold; elide: Text.ElideRight
                }
                Item { width: 1; height: 4 }
                Text { text: (card.lang, RedeemTexts.formatTime(card.entry.createdAt)); color: Qt.rgba(1, 1, 1, 0.5); font.pixelSize: 11 }
            }
            StatusPill { id: pill; anchors.right: parent.right; text: qsTr("redeem_status_credited"); tone: "#35b77a" }
        }
        Item { width: 1; height: 14 }
        RewardPanel { width: parent.width; reward: card.entry.reward; compact: true }
        Item { width: 1; height: 11 }
        InfoRow {
            objectName: "historyCode"
            label: qsTr("redeem_history_code")
            value: card.entry.code.length > 0 ? card.entry.code : card.entry.codeMasked
            copyAction: card.entry.code.length > 0 ? function() { RedeemTexts.copy(card.entry.code); } : null
        }
        Item { width: 1; height: 8 }
        InfoRow {
            objectName: "historyExpiry"
            label: qsTr("redeem_after_expiry")
            value: (card.lang, RedeemTexts.formatTime(card.entry.afterExpdate))
            reserveCopySpace: true
        }
    }
}
