import QtQuick

// An icon beside two lines, the second blue with a chevron; both shrink to
// fit on one line. Where even small type would not fit beside the icon, the
// icon goes above the lines and they take the whole width.
Item {
    id: info
    property string icon
    property string first
    property string second
    signal tapped()
    TextMetrics { id: m1; font.pixelSize: 10; text: info.first }
    TextMetrics { id: m2; font.pixelSize: 11; font.bold: true; text: info.second + " ›" }
    readonly property bool stacked: ic.width + 10 + Math.max(m1.advanceWidth, m2.advanceWidth) > info.width - 16
    readonly property real textWidth: stacked ? info.width - 16 : info.width - ic.width - 26
    Grid {
        anchors.centerIn: parent
        columns: info.stacked ? 1 : 2
        spacing: info.stacked ? 4 : 10
        horizontalItemAlignment: info.stacked ? Grid.AlignHCenter : Grid.AlignLeft
        verticalItemAlignment: Grid.AlignVCenter
        Icon { id: ic; name: info.icon; size: 22 }
        Column {
            width: Math.min(Math.max(l1.implicitWidth, l2.implicitWidth + 14), info.textWidth)
            Text { id: l1; width: parent.width; text: info.first; color: "#c9ced8"; font.pixelSize: 13; fontSizeMode: Text.HorizontalFit; minimumPixelSize: 8
                   horizontalAlignment: info.stacked ? Text.AlignHCenter : Text.AlignLeft }
            Text { id: l2; width: parent.width; text: info.second + " ›"; color: "#389bff"; font.pixelSize: 14; font.bold: true; fontSizeMode: Text.HorizontalFit; minimumPixelSize: 8
                   horizontalAlignment: info.stacked ? Text.AlignHCenter : Text.AlignLeft }
        }
    }
    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: info.tapped() }
}
