import QtQuick
import Brimo

// The client's tab bar: 40 high, each tab its label's width plus 8 a side,
// the selected label blue and bold over a 2.5 rounded blue underline.
Item {
    id: root
    property var tabs: []          // label texts
    property int currentIndex: 0   // the page's tab controller
    signal tabClicked(int index)
    height: 40
    implicitWidth: row.implicitWidth

    Row {
        id: row
        height: parent.height
        Repeater {
            model: root.tabs
            Item {
                id: tab
                objectName: "tab"
                readonly property bool selected: index === root.currentIndex
                width: label.implicitWidth + 16
                height: row.height
                Text {
                    id: label
                    objectName: "tabLabel"
                    anchors.centerIn: parent
                    text: modelData
                    font.pixelSize: 14
                    font.weight: tab.selected ? Font.Bold : Font.Medium
                    color: tab.selected ? Theme.accent : (Theme.dark ? Qt.rgba(1, 1, 1, 0.70) : Qt.rgba(0, 0, 0, 0.54))
                }
                Rectangle {
                    objectName: "tabUnderline"
                    visible: tab.selected
                    width: label.implicitWidth
                    height: 2.5
                    radius: 2
                    color: Theme.accent
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: parent.bottom
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: { root.currentIndex = index; root.tabClicked(index); }
                }
            }
        }
    }
}
