import QtQuick

// A settings row: an icon and the title on the left, a trailing part on the
// right. Only the trailing part reacts to a tap (when `tappable`).
Item {
    id: row
    property string icon
    property string title
    property bool tappable: true
    property bool chevron: true
    default property alias trailing: trailingRow.data
    signal tapped()
    width: parent ? parent.width : 300
    // Long titles wrap and the row grows with them.
    height: Math.max(50, titleText.implicitHeight + 20, trailingRow.implicitHeight + 16)
    Icon { id: ic; name: row.icon; x: 16; anchors.verticalCenter: parent.verticalCenter }
    Text {
        id: titleText
        x: ic.x + ic.width + 12
        anchors.verticalCenter: parent.verticalCenter
        width: row.width - x - trailingArea.width - 20
        text: row.title
        color: "#e8eaef"; font.pixelSize: 14
        wrapMode: Text.WordWrap
    }
    Item {
        id: trailingArea
        objectName: row.objectName.length ? row.objectName + "Trailing" : ""
        anchors.right: parent.right
        anchors.rightMargin: 12
        height: parent.height
        width: trailingRow.implicitWidth + (row.chevron ? chev.width + 6 : 0)
        Row {
            id: trailingRow
            spacing: 8
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: row.chevron ? chev.left : parent.right
            anchors.rightMargin: row.chevron ? 6 : 0
        }
        Text {
            id: chev
            visible: row.chevron
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: "›"; color: "#7c8391"; font.pixelSize: 20
        }
        MouseArea {
            anchors.fill: parent
            enabled: row.tappable
            cursorShape: row.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: row.tapped()
        }
    }
}
