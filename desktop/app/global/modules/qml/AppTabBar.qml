import QtQuick
import Brimo

// The client's tab bar: 40 high, each tab its label's width plus 8 a side,
// the selected label blue and bold over a 2.5 rounded blue underline. Given
// a width too small for that, the sides shrink first, then the labels.
Item {
    id: root
    property var tabs: []          // label texts
    property int currentIndex: 0   // the page's tab controller
    signal tabClicked(int index)
    height: 40
    implicitWidth: measure.implicitWidth + 16 * tabs.length
    // The labels at full size, all bold: the widest they can be.
    Row {
        id: measure
        visible: false
        Repeater {
            model: root.tabs
            Text { text: modelData; font.pixelSize: 14; font.weight: Font.Bold }
        }
    }
    readonly property int count: Math.max(1, tabs.length)
    readonly property bool squeezed: width > 0 && width < implicitWidth
    readonly property real fontSize: !squeezed ? 14
        : Math.max(10, Math.min(14, Math.floor(14 * (width - 4 * count) / Math.max(1, measure.implicitWidth))))
    readonly property real side: !squeezed ? 8
        : Math.max(2, Math.min(8, (width - measure.implicitWidth * fontSize / 14) / (2 * count)))

    Row {
        id: row
        height: parent.height
        Repeater {
            model: root.tabs
            Item {
                id: tab
                objectName: "tab"
                readonly property bool selected: index === root.currentIndex
                width: label.implicitWidth + 2 * root.side
                height: row.height
                Text {
                    id: label
                    objectName: "tabLabel"
                    anchors.centerIn: parent
                    text: modelData
                    font.pixelSize: root.fontSize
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
