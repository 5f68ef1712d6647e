import QtQuick
import Brimo

// A bordered box around its content: 2 wide on every side, radius 5; the
// dark theme's border (black at 26 %), since the client has no other.
Rectangle {
    id: box
    property real padding: 0
    default property alias content: inner.data
    color: "transparent"
    radius: 5
    border.width: 2
    border.color: Theme.dark ? Theme.containerBorder : "lightgreen"
    implicitWidth: inner.childrenRect.width + 2 * padding + 4
    implicitHeight: inner.childrenRect.height + 2 * padding + 4
    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: box.padding + 2
    }
}
