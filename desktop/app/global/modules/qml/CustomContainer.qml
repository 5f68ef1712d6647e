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
    // From what the children ask for, not from their laid-out size: children
    // sized to the box would otherwise feed their width back into it.
    implicitWidth: {
        var w = 0;
        for (var i = 0; i < inner.children.length; ++i) {
            var c = inner.children[i];
            if (c.visible) w = Math.max(w, c.x + c.implicitWidth);
        }
        return w + 2 * padding + 4;
    }
    implicitHeight: {
        var h = 0;
        for (var i = 0; i < inner.children.length; ++i) {
            var c = inner.children[i];
            if (c.visible) h = Math.max(h, c.y + c.implicitHeight);
        }
        return h + 2 * padding + 4;
    }
    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: box.padding + 2
    }
}
