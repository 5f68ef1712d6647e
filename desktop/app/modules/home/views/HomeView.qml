import QtQuick
import QtQuick.Controls
import Brimo
import Brimo.Chrome

// The home page: the modal notification dispatcher, the title bar on top,
// then the rail, the nested page area and the status panel, inside a
// 1-pixel frame.
Rectangle {
    id: home
    objectName: "homeView"
    property string routeName
    property var routeArgs
    color: "#101218"
    border.color: "#2b2f38"
    border.width: 1
    Component.onCompleted: Shell.showWindow()

    // Drags that no control takes move the window.
    DragHandler {
        target: null
        onActiveChanged: if (active && home.Window.window && home.Window.window.visibility !== Window.FullScreen)
                             home.Window.window.startSystemMove()
    }

    // Queued modal notifications over the page, when the notifications
    // module placed its dispatcher; it lives as long as the page.
    Loader {
        id: modalDispatcher
        objectName: "notifyModalDispatcher"
        anchors.fill: parent
        z: 10
        readonly property string slotUrl: Shell.chromeSlot("notifyModalDispatcher")
        active: slotUrl !== ""
        source: active ? slotUrl : ""
    }

    TitleBar {
        id: titleBar
        objectName: "titleBar"
        x: 1; y: 1
        width: parent.width - 2
    }

    Item {
        id: body
        x: 1
        y: titleBar.y + titleBar.height
        width: parent.width - 2
        height: parent.height - y - 1

        NavigateWidget {
            id: rail
            width: 270
            height: parent.height
        }
        PageWidget {
            id: pages
            x: rail.width
            width: parent.width - rail.width - panel.width
            height: parent.height
        }
        StateWidget {
            id: panel
            x: parent.width - width
            width: 270
            height: parent.height
        }
    }
}
