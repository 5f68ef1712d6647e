import QtQuick
import QtQuick.Controls

// A choice dialog: a centred title and option rows; the selected row and
// disabled rows ignore taps; a tap outside closes it.
Popup {
    id: dlg
    property string title
    property var rows: []     // [{title, value, enabled}]
    property string marked
    signal chosen(string value)
    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0
    width: parent ? Math.min(320, parent.width - 24) : 320
    padding: 0
    background: Rectangle { color: "#1d2028"; radius: 10; border.color: "#2f3440" }
    contentItem: Column {
        Item { width: 1; height: 14 }
        Text {
            width: dlg.width
            horizontalAlignment: Text.AlignHCenter
            text: dlg.title
            color: "#e8eaef"; font.pixelSize: 16; font.bold: true
        }
        Item { width: 1; height: 8 }
        Repeater {
            model: dlg.rows
            Rectangle {
                objectName: "optionRow"
                property bool isMarked: modelData.value === dlg.marked
                property bool usable: modelData.enabled !== false
                width: dlg.width
                height: 42
                opacity: usable ? 1 : 0.4
                color: rowArea.containsMouse && usable ? "#262a34" : "transparent"
                Rectangle {
                    x: 18
                    anchors.verticalCenter: parent.verticalCenter
                    width: 18; height: 18; radius: 9
                    color: "transparent"
                    border.width: 2
                    border.color: parent.isMarked ? "#389bff" : "#5b6272"
                    Rectangle { anchors.centerIn: parent; width: 8; height: 8; radius: 4; color: "#389bff"; visible: parent.parent.isMarked }
                }
                Text {
                    x: 48; width: parent.width - 64
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.title
                    color: "#e8eaef"; font.pixelSize: 14
                    elide: Text.ElideRight
                }
                MouseArea {
                    id: rowArea
                    anchors.fill: parent
                    hoverEnabled: true
                    enabled: parent.usable
                    cursorShape: Qt.PointingHandCursor
                    onClicked: if (!parent.isMarked) dlg.chosen(modelData.value)
                }
            }
        }
        Item { width: 1; height: 10 }
    }
}
