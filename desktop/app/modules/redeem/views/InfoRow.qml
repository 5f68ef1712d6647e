import QtQuick

// One line: label at the left, value at the right, optional link and copy
// button. Where the page is too narrow for both on one line, the label goes
// above the value instead of under it.
Item {
    id: row
    property string label
    property string value
    property string actionLabel
    property var action: null
    property var copyAction: null
    property bool reserveCopySpace: false
    objectName: "infoRow"
    width: parent ? parent.width : 300
    readonly property bool hasLink: actionLabel.length > 0 && action !== null
    readonly property real after: (hasLink ? link.width + 6 : 0) + (copy.width > 0 ? copy.width + 6 : 0)
    readonly property bool stacked: labelMetrics.advanceWidth + 24 + valueMetrics.advanceWidth + after > width
    height: stacked ? lab.height + 24 : 24
    TextMetrics { id: labelMetrics; font: lab.font; text: row.label }
    TextMetrics { id: valueMetrics; font: val.font; text: row.value }
    Text {
        id: lab
        width: row.stacked ? row.width : Math.ceil(labelMetrics.advanceWidth) + 1
        y: row.stacked ? 2 : (24 - height) / 2
        text: row.label
        wrapMode: row.stacked ? Text.Wrap : Text.NoWrap
        color: Qt.rgba(1, 1, 1, 0.55); font.pixelSize: 12
    }
    Row {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 24
        spacing: 6
        Text {
            id: val
            objectName: "infoValue"
            width: Math.min(implicitWidth, row.width - (row.stacked ? 0 : labelMetrics.advanceWidth + 24) - row.after)
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignRight
            text: row.value
            color: "white"; font.pixelSize: 12; font.bold: true; elide: Text.ElideRight
        }
        Item {
            id: link
            objectName: "infoLink"
            visible: row.hasLink
            width: linkRow.implicitWidth
            height: linkRow.implicitHeight
            anchors.verticalCenter: parent.verticalCenter
            Row {
                id: linkRow
                spacing: 2
                Text { objectName: "infoLinkLabel"; width: Math.min(implicitWidth, 115); text: row.actionLabel; color: "#389bff"; font.pixelSize: 12; elide: Text.ElideRight }
                Text { text: "›"; color: "#389bff"; font.pixelSize: 13 }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: if (row.action) row.action()
            }
        }
        Item {
            id: copy
            width: row.copyAction !== null || row.reserveCopySpace ? 26 : 0
            height: 22
            anchors.verticalCenter: parent.verticalCenter
            Glyph {
                objectName: "infoCopy"
                visible: row.copyAction !== null
                anchors.centerIn: parent
                name: "copy"; color: Qt.rgba(1, 1, 1, 0.6); font.pixelSize: 13
                ToolTipArea { tip: qsTr("redeem_copy_code"); onClicked: if (row.copyAction) row.copyAction() }
            }
        }
    }
}
