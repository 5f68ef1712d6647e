import QtQuick
import QtQuick.Controls

// The boot error screen as an application of its own.
ApplicationWindow {
    id: window
    property var errorModel
    flags: Qt.Window | Qt.FramelessWindowHint
    title: "Application"
    width: 720
    height: 860
    color: Theme.splashGround
    BootErrorScreen {
        anchors.fill: parent
        model: window.errorModel
    }
}
