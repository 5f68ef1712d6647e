import QtQuick

// Shown in place of a page that failed to build, in the display language.
Rectangle {
    color: Theme.splashGround
    Text {
        anchors.centerIn: parent
        width: parent.width - 40
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        objectName: "pageErrorText"
        text: qsTr("shell_page_error")
        color: Theme.bodyText
        font.pixelSize: 15
    }
}
