import QtQuick

// Stands in for a page whose screen is not part of this build yet.
Rectangle {
    property string routeName
    property var routeArgs
    color: Theme.splashGround
    Column {
        anchors.centerIn: parent
        spacing: 10
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "BrimoVPN"
            color: Theme.displayText; font.pixelSize: 28; font.bold: true
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("loading_loading") + "  " + routeName
            color: Theme.bodyText; font.pixelSize: 14
        }
    }
    Component.onCompleted: Shell.showWindow()
}
