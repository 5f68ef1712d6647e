import QtQuick
import Brimo

// The nested page area: navigator id 1, starting on "/country".
Rectangle {
    id: area
    color: "#15171d"
    clip: true
    // Snackbars show over the page area, not over the rail or the status panel.
    function reportArea() {
        var p = area.mapToItem(null, 0, 0);
        Feedback.setPageArea(p.x, p.y, area.width, area.height);
    }
    onXChanged: reportArea()
    onYChanged: reportArea()
    onWidthChanged: reportArea()
    onHeightChanged: reportArea()
    NavigatorView {
        anchors.fill: parent
        navigator: NestedNavigator
    }
    Component.onCompleted: { NestedNavigator.offAllNamed("/country"); reportArea(); }
    Component.onDestruction: { Feedback.setPageArea(0, 0, 0, 0); NestedNavigator.clear(); }
}
