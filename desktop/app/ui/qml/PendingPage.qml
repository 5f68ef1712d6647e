import QtQuick

// Stands in for a page whose screen is not part of this build yet.
Rectangle {
    property string routeName
    property var routeArgs
    color: "#101218"
    Column {
        anchors.centerIn: parent
        spacing: 10
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "BrimoVPN"
            color: "#e8eaef"; font.pixelSize: 28; font.bold: true
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("loading_loading") + "  " + routeName
            color: "#a9aebb"; font.pixelSize: 14
        }
    }
    Component.onCompleted: Shell.showWindow()
}
