import QtQuick

// A card's business-type badge on the line of its status pill: beside the
// pill when both fit, under it when they do not.
Item {
    id: line
    property string type
    property Item pill: null
    readonly property real pillWidth: pill ? pill.width + 10 : 0
    width: parent ? parent.width : 0
    height: badge.y + badge.height
    BusinessTypeBadge {
        id: badge
        type: line.type
        maxWidth: line.width
        y: badge.width + line.pillWidth <= line.width || !line.pill ? 0 : line.pill.height + 5
    }
}
