import QtQuick
import Brimo.Redeem.Native

// Membership type and reward length side by side.
Rectangle {
    id: panel
    property var reward: ({})
    property bool compact: false
    readonly property int inset: compact ? 11 : 13
    objectName: "rewardPanel"
    height: 2 * inset + 38
    radius: 14
    color: Qt.rgba(0.22, 0.61, 1, 0.07)
    Row {
        x: panel.inset; y: panel.inset
        width: panel.width - 2 * panel.inset
        height: 38
        Metric {
            width: (parent.width - 1) / 2
            icon: "premium"
            label: (AppController.language, qsTr("redeem_membership_type"))
            value: (AppController.language, panel.reward && panel.reward.groupName ? panel.reward.groupName : qsTr("redeem_unknown"))
        }
        Rectangle { width: 1; height: 30; color: Qt.rgba(1, 1, 1, 0.12); anchors.verticalCenter: parent.verticalCenter }
        Metric {
            width: (parent.width - 1) / 2
            icon: "clock"
            label: (AppController.language, qsTr("redeem_reward_duration"))
            value: (AppController.language, RedeemTexts.rewardDuration(panel.reward || ({})))
        }
    }
    component Metric: Column {
        property string icon
        property string label
        property string value
        leftPadding: 8
        spacing: 3
        Row {
            spacing: 5
            Glyph { name: icon; color: "#389bff"; font.pixelSize: 12 }
            Text { objectName: "rewardMetricLabel"; width: Math.max(20, parent.parent.width - 40); text: label; color: Qt.rgba(1, 1, 1, 0.55); font.pixelSize: 11; elide: Text.ElideRight }
        }
        Text { objectName: "rewardMetricValue"; width: parent.width - 16; text: value; color: "white"; font.pixelSize: 13; font.bold: true; elide: Text.ElideRight }
    }
}
