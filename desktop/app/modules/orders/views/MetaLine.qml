import QtQuick

// One line of the payment row: icon, label, value on the right; optionally tappable to copy.
Item {
    id: line
    property string icon
    property string label
    property string value
    property bool copyable: false
    signal tapped()
    // The width that shows label and value whole.
    readonly property real need: lead.implicitWidth + 8 + valueText.implicitWidth + 4 + copy.width
    height: Math.max(22, valueText.implicitHeight + 6)
    Row {
        id: lead
        spacing: 5
        anchors.verticalCenter: parent.verticalCenter
        Text { text: line.icon; color: "#8d93a1"; font.pixelSize: 12 }
        Text { text: line.label; color: "#8d93a1"; font.pixelSize: 11 }
    }
    Text {
        id: valueText
        anchors.left: lead.right; anchors.leftMargin: 8
        anchors.right: copy.left; anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        horizontalAlignment: Text.AlignRight
        text: line.value
        color: "#e3e6ec"; font.pixelSize: 12; wrapMode: Text.Wrap
    }
    Text { id: copy; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; visible: line.copyable; width: visible ? 14 : 0; text: "❐"; color: "#8d93a1"; font.pixelSize: 12 }
    MouseArea {
        anchors.fill: parent
        enabled: line.copyable
        cursorShape: line.copyable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: line.tapped()
    }
}
