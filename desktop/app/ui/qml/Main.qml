import QtQuick
import QtQuick.Controls

// The client's one frameless window: the root navigator's pages with the
// feedback layer over every page.
ApplicationWindow {
    id: window
    flags: Qt.Window | Qt.FramelessWindowHint
    title: "Application"
    width: 1100
    height: 720
    minimumWidth: 120
    minimumHeight: 120
    color: Theme.splashGround
    visible: false

    NavigatorView {
        anchors.fill: parent
        navigator: RootNavigator
    }
    FeedbackLayer {
        anchors.fill: parent
    }
}
