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
    // The title keeps at least this much of the row (or its whole width when
    // shorter); when the trailing part leaves less, it moves under the title.
    property real titleMinWidth: 120
    readonly property real trailingNaturalWidth: trailingRow.implicitWidth + (row.chevron ? chev.width + 6 : 0)
    // The most the trailing items may take together.
    readonly property real trailingRoom: row.width - 24 - (row.chevron ? chev.width + 6 : 0)
    readonly property bool stacked: row.width - titleText.x - 12 - 20 - trailingNaturalWidth
                                    < Math.min(titleNatural.advanceWidth, titleMinWidth)
    // The title's one-line width, apart from the wrapped text's own layout.
    TextMetrics { id: titleNatural; font: titleText.font; text: row.title }
    // Long titles wrap and the row grows with them.
    // (Built from sizes only: the parts' places follow the height.)
    height: stacked ? 12 + titleText.height + 4 + trailingRow.implicitHeight + 16
                    : Math.max(50, titleText.implicitHeight + 20, trailingRow.implicitHeight + 16)
    Icon {
        id: ic; name: row.icon; x: 16
        y: row.stacked ? titleText.y + (titleText.height - height) / 2 : (row.height - height) / 2
    }
    Text {
        id: titleText
        objectName: row.objectName.length ? row.objectName + "Title" : ""
        x: ic.x + ic.width + 12
        y: row.stacked ? 12 : (row.height - height) / 2
        width: row.stacked ? row.width - x - 12 : row.width - x - trailingArea.width - 20
        text: row.title
        color: "#e8eaef"; font.pixelSize: 14
        wrapMode: Text.WordWrap
    }
    Item {
        id: trailingArea
        objectName: row.objectName.length ? row.objectName + "Trailing" : ""
        anchors.right: parent.right
        anchors.rightMargin: 12
        y: row.stacked ? titleText.y + titleText.height + 4 : 0
        height: row.stacked ? trailingRow.implicitHeight + 16 : row.height
        // At most the row's width; a wider part's own items wrap or elide.
        width: Math.min(row.trailingNaturalWidth, row.width - 24)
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
