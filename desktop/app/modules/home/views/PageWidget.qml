import QtQuick
import Brimo

// The nested page area: navigator id 1, starting on "/country".
Rectangle {
    color: "#15171d"
    clip: true
    NavigatorView {
        anchors.fill: parent
        navigator: NestedNavigator
    }
    Component.onCompleted: NestedNavigator.offAllNamed("/country")
    Component.onDestruction: NestedNavigator.clear()
}
