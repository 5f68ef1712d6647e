import QtQuick
import QtQuick.Controls

// A hand-cursor tap target over its parent with a tooltip.
MouseArea {
    id: area
    property string tip
    anchors.fill: parent
    anchors.margins: -4
    hoverEnabled: true
    cursorShape: Qt.PointingHandCursor
    ToolTip.visible: containsMouse && tip.length > 0
    ToolTip.text: tip
    ToolTip.delay: 500
}
