import QtQuick
import QtQuick.Controls
import Brimo.Widgets

// A page of the home shell: a bordered box with a vertically scrolling column.
Rectangle {
    id: page
    property string routeName
    property var routeArgs
    property var routeParams
    property string pageName
    default property alias content: column.data
    property alias flick: flick
    color: "#15171d"
    CustomContainer {
        anchors.fill: parent
        anchors.margins: 12
        padding: 0
        Flickable {
            id: flick
            anchors.fill: parent
            contentHeight: column.implicitHeight + 40
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            Column {
                id: column
                x: 20; y: 18
                width: flick.width - 40
                spacing: 14
            }
        }
    }
}
