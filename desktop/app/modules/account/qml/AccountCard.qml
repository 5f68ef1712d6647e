import QtQuick

// A card of the account page: icon, title, description and an arrow; a long
// description wraps and the card grows. A tap anywhere on it runs its action.
Rectangle {
    id: card
    property string icon
    property string title
    property string description
    signal tapped()
    width: parent ? parent.width : 300
    height: Math.max(72, texts.implicitHeight + 24)
    radius: 10
    color: area.containsMouse ? "#232833" : "#1d2129"
    border.color: "#272c36"
    Icon { id: ic; x: 18; anchors.verticalCenter: parent.verticalCenter; name: card.icon; size: 24 }
    Column {
        id: texts
        x: ic.x + ic.width + 14
        width: card.width - x - 40
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text { width: parent.width; text: card.title; color: "#e8eaef"; font.pixelSize: 15; font.bold: true; wrapMode: Text.WordWrap }
        Text { width: parent.width; text: card.description; color: "#8d93a1"; font.pixelSize: 12; wrapMode: Text.WordWrap }
    }
    Text { anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter; text: "›"; color: "#7c8391"; font.pixelSize: 22 }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor; onClicked: card.tapped() }
}
