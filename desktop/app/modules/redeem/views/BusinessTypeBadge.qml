import QtQuick
import Brimo.Redeem.Native

// The business type's icon and name in its colour.
Rectangle {
    id: badge
    property string type
    // The name is cut only when the badge alone is wider than this.
    property real maxWidth: 100000
    readonly property color tone: RedeemTexts.businessTypeColor(type)
    objectName: "businessTypeBadge"
    height: 22
    radius: 11
    width: Math.min(row.implicitWidth + 14, maxWidth)
    color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
    border.color: Qt.rgba(tone.r, tone.g, tone.b, 0.20)
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Glyph { name: RedeemTexts.businessTypeIcon(badge.type); color: badge.tone; font.pixelSize: 11; anchors.verticalCenter: parent.verticalCenter }
        Text {
            objectName: "businessTypeName"
            width: Math.min(implicitWidth, badge.maxWidth - 14 - 4 - 11)
            elide: Text.ElideRight
            text: (AppController.language, RedeemTexts.businessTypeText(badge.type))
            color: badge.tone; font.pixelSize: 11; font.bold: true
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
