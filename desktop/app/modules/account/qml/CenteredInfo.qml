import QtQuick

// An icon beside two lines, the second blue with a chevron; both shrink to
// fit on one line.
Item {
    id: info
    property string icon
    property string first
    property string second
    signal tapped()
    Row {
        anchors.centerIn: parent
        spacing: 10
        width: Math.min(implicitWidth, info.width - 16)
        Icon { id: ic; name: info.icon; size: 22; anchors.verticalCenter: parent.verticalCenter }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(Math.max(l1.implicitWidth, l2.implicitWidth + 14), info.width - ic.width - 26)
            Text { id: l1; width: parent.width; text: info.first; color: "#c9ced8"; font.pixelSize: 13; fontSizeMode: Text.HorizontalFit; minimumPixelSize: 8 }
            Text { id: l2; width: parent.width; text: info.second + " ›"; color: "#389bff"; font.pixelSize: 14; font.bold: true; fontSizeMode: Text.HorizontalFit; minimumPixelSize: 8 }
        }
    }
    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: info.tapped() }
}
