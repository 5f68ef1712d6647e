import QtQuick
import Brimo.Redeem.Native
import QtQuick.Controls

// One owned code: status, type and source, use mode, owner reward policy,
// the code, its reward, usage and expiry, and the redeem and share actions.
Rectangle {
    id: card
    property var code
    signal use(string text)
    signal showUses()
    signal share()
    objectName: "ownedCodeCard"
    readonly property color statusTone: RedeemTexts.ownedStatusColor(code.status)
    readonly property color modeTone: RedeemTexts.useModeColor(code.useMode)
    readonly property string lang: AppController.language
    height: col.implicitHeight + 32 + 12
    color: "transparent"
    Rectangle {
        width: parent.width
        height: parent.height - 12
        radius: 19
        color: Qt.rgba(1, 1, 1, 0.03)
        border.color: Qt.rgba(1, 1, 1, 0.07)
    }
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
                color: Qt.rgba(card.statusTone.r, card.statusTone.g, card.statusTone.b, 0.12)
                Glyph { anchors.centerIn: parent; name: "confirmation_number"; color: card.statusTone; font.pixelSize: 20 }
            }
            Column {
                id: head
                anchors.left: tile.right; anchors.leftMargin: 12
                anchors.right: pill.left; anchors.rightMargin: 8
                spacing: 5
                Text {
                    objectName: "ownedTitle"
                    width: parent.width
                    text: card.code.title.length > 0 ? card.code.title : card.code.reward.groupName
                    color: "white"; font.pixelSize: 15; font.weight: Font.ExtraBold; elide: Text.ElideRight
                }
                Flow {
                    width: parent.width + pill.width + 8
                    spacing: 8
                    BusinessTypeBadge { type: card.code.type }
                    Text {
                        objectName: "ownedSource"
                        height: 22; verticalAlignment: Text.AlignVCenter
                        text: (card.lang, RedeemTexts.sourceText(card.code.sourceType))
                        color: Qt.rgba(1, 1, 1, 0.5); font.pixelSize: 11
                    }
                }
            }
            StatusPill { id: pill; objectName: "ownedStatus"; anchors.right: parent.right; text: (card.lang, RedeemTexts.ownedStatusText(card.code.status)); tone: card.statusTone }
        }
        Item { width: 1; height: 13 }
        Rectangle {
            objectName: "ownedUseMode"
            width: parent.width
            height: mode.implicitHeight + 20
            radius: 12
            color: Qt.rgba(card.modeTone.r, card.modeTone.g, card.modeTone.b, 0.10)
            border.color: Qt.rgba(card.modeTone.r, card.modeTone.g, card.modeTone.b, 0.17)
            Row {
                x: 12; y: 10
                spacing: 10
                Glyph { name: RedeemTexts.useModeIcon(card.code.useMode); color: card.modeTone; font.pixelSize: 16 }
                Column {
                    id: mode
                    width: card.width - 32 - 24 - 26
                    spacing: 2
                    Text { text: (card.lang, RedeemTexts.useModeTitle(card.code.useMode)); color: card.modeTone; font.pixelSize: 12; font.weight: Font.ExtraBold }
                    Text { width: parent.width; wrapMode: Text.Wrap; text: (card.lang, RedeemTexts.useModeDescription(card.code)); color: Qt.rgba(1, 1, 1, 0.72); font.pixelSize: 11 }
                }
            }
        }
        Item {
            visible: RedeemTexts.showsOwnerRewardNotice(card.code.ownerReward)
            width: parent.width
            height: visible ? policy.height + 10 : 0
            Rectangle {
                id: policy
                objectName: "ownerRewardPolicy"
                y: 10
                width: parent.width
                height: policyText.implicitHeight + 18
                radius: 12
                color: Qt.rgba(0.21, 0.72, 0.48, 0.10)
                border.color: Qt.rgba(0.21, 0.72, 0.48, 0.25)
                Row {
                    x: 12; y: 9
                    spacing: 8
                    Glyph { name: "celebration"; color: "#35b77a"; font.pixelSize: 13 }
                    Text {
                        id: policyText
                        width: card.width - 32 - 24 - 24
                        wrapMode: Text.Wrap
                        text: (card.lang, RedeemTexts.tp("redeem_share_reward_desc", {
                            membership: card.code.ownerReward.groupName,
                            duration: RedeemTexts.rewardDuration(card.code.ownerReward) }))
                        color: "#35b77a"; font.pixelSize: 11
                    }
                }
            }
        }
        Item { width: 1; height: 15 }
        Rectangle {
            width: parent.width; height: 42; radius: 12
            color: Qt.rgba(1, 1, 1, 0.05)
            TextEdit {
                objectName: "ownedCodeText"
                x: 14; anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 60
                readOnly: true; selectByMouse: true
                text: card.code.code
                color: "white"; font.pixelSize: 14; font.bold: true; font.letterSpacing: 0.7
                clip: true
            }
            Item {
                anchors.right: parent.right; anchors.rightMargin: 8; anchors.verticalCenter: parent.verticalCenter
                width: 28; height: 28
                Glyph { anchors.centerIn: parent; name: "copy"; color: Qt.rgba(1, 1, 1, 0.7); font.pixelSize: 14 }
                ToolTipArea { objectName: "ownedCopy"; tip: qsTr("redeem_copy_code"); onClicked: RedeemTexts.copy(card.code.code) }
            }
        }
        Item { width: 1; height: 13 }
        RewardPanel { width: parent.width; reward: card.code.reward; compact: true }
        Item { width: 1; height: 11 }
        InfoRow {
            objectName: "ownedUsage"
            label: qsTr("redeem_usage")
            value: card.code.usedCount + "/" + card.code.maxUses
            actionLabel: card.code.usedCount >= 1 ? qsTr("redeem_view_usage_details") : ""
            action: card.code.usedCount >= 1 ? function() { card.showUses(); } : null
        }
        Item { visible: card.code.expiresAt > 0; width: 1; height: visible ? 8 : 0 }
        InfoRow {
            visible: card.code.expiresAt > 0
            label: qsTr("redeem_code_expires"); value: (card.lang, RedeemTexts.formatTime(card.code.expiresAt))
        }
        Item { visible: actions.visible; width: 1; height: visible ? 12 : 0 }
        Row {
            id: actions
            objectName: "ownedActions"
            visible: card.code.canRedeem || card.code.canShare
            width: parent.width
            spacing: card.code.canRedeem && card.code.canShare ? 10 : 0
            readonly property real each: (width - spacing) / ((card.code.canRedeem ? 1 : 0) + (card.code.canShare ? 1 : 0) || 1)
            Button {
                id: redeemNow
                objectName: "ownedRedeemNow"
                visible: card.code.canRedeem
                width: visible ? actions.each : 0; height: 40
                onClicked: card.use(card.code.code)
                leftPadding: 4; rightPadding: 4
                background: Rectangle { radius: 12; color: "#389bff" }
                contentItem: Text {
                    text: "★ " + qsTr("redeem_redeem_now"); color: "white"; font.bold: true; font.pixelSize: 13
                    horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
                    fontSizeMode: Text.HorizontalFit; minimumPixelSize: 6
                }
            }
            Button {
                objectName: "ownedShare"
                visible: card.code.canShare
                width: visible ? actions.each : 0; height: 40
                onClicked: card.share()
                leftPadding: 4; rightPadding: 4
                background: Rectangle { radius: 12; color: "transparent"; border.color: "#7868f6" }
                contentItem: Text {
                    text: "⤴ " + qsTr("redeem_share_friend"); color: "#a99cff"; font.bold: true; font.pixelSize: 13
                    horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
                    fontSizeMode: Text.HorizontalFit; minimumPixelSize: 6
                }
            }
        }
    }
}
