import QtQuick
import QtQuick.Window
import Brimo
import Brimo.Manager

// The client's own title bar (the window has none from the system): the
// product name, the core restart button, the bell and the window buttons.
// Dragging it moves the window; minimise and close both hide to the tray.
Rectangle {
    id: bar
    height: 40
    color: Theme.titleBar
    // True once a notification controller is registered (the home page's binding).
    readonly property bool hasNotifications: typeof NotificationController !== "undefined" && NotificationController !== null

    function hideToTray() {
        if (typeof WindowHandler !== "undefined" && WindowHandler) WindowHandler.hideToTray();
        else Shell.hideWindow();
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: function(mouse) {
            var w = bar.Window.window;
            if (w && w.visibility !== Window.FullScreen) w.startSystemMove();
        }
        onDoubleClicked: {
            var w = bar.Window.window;
            if (!w) return;
            if (w.visibility === Window.Maximized) w.showNormal(); else w.showMaximized();
        }
    }

    Text {
        anchors.centerIn: parent
        text: "BrimoVPN"
        color: "white"
        font.pixelSize: 16
        font.weight: Font.Medium
    }

    CoreRestartFlow { id: restartFlow }

    Row {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        height: parent.height

        WinButton {
            objectName: "coreRestartButton"
            hoverColor: Qt.rgba(1, 1, 1, 0.12)
            enabledButton: !restartFlow.busy
            onTapped: restartFlow.confirmAndRestart()
            Text {
                anchors.centerIn: parent
                text: "\u21bb"
                color: "white"
                font.pixelSize: 16
                font.bold: true
            }
        }
        // The notifications module's bell when it placed one; else a plain
        // bell that opens the information centre. Either takes no room while
        // no notification controller is registered.
        Loader {
            id: bellSlot
            readonly property string slotUrl: Shell.chromeSlot("notifyBell")
            active: bar.hasNotifications && slotUrl !== ""
            visible: active
            height: parent.height
            width: item ? item.width : 0
            source: active ? slotUrl : ""
        }
        WinButton {
            objectName: "notifyBell"
            visible: bar.hasNotifications && bellSlot.slotUrl === ""
            width: visible ? 46 : 0
            hoverColor: Qt.rgba(1, 1, 1, 0.12)
            onTapped: NestedNavigator.toNamed("/notify_center")
            Canvas {
                anchors.fill: parent
                onPaint: {
                    var c = getContext("2d");
                    c.reset();
                    c.fillStyle = "white";
                    c.beginPath();
                    c.moveTo(8, 1.5);
                    c.bezierCurveTo(3.5, 1.5, 3.5, 6, 3.5, 8);
                    c.lineTo(3.5, 11); c.lineTo(2, 13); c.lineTo(14, 13); c.lineTo(12.5, 11); c.lineTo(12.5, 8);
                    c.bezierCurveTo(12.5, 6, 12.5, 1.5, 8, 1.5);
                    c.fill();
                    c.beginPath(); c.arc(8, 14.2, 1.6, 0, Math.PI * 2); c.fill();
                }
            }
            Rectangle {
                objectName: "bellDot"
                visible: bar.hasNotifications && NotificationController.unreadCount > 0
                width: 8; height: 8; radius: 4
                color: Theme.danger
                x: 12; y: -2
            }
        }
        WinButton {
            objectName: "minimizeButton"
            hoverColor: "grey"
            onTapped: bar.hideToTray()
            Rectangle { anchors.centerIn: parent; width: 12; height: 1.5; color: "white" }
        }
        WinButton {
            objectName: "maximizeButton"
            enabledButton: false
            Rectangle {
                anchors.centerIn: parent
                width: 11; height: 11
                color: "transparent"
                border.color: "grey"; border.width: 1.2
            }
        }
        WinButton {
            objectName: "closeButton"
            hoverColor: "red"
            onTapped: bar.hideToTray()
            Rectangle { anchors.centerIn: parent; width: 15; height: 1.5; color: "white"; rotation: 45; antialiasing: true }
            Rectangle { anchors.centerIn: parent; width: 15; height: 1.5; color: "white"; rotation: -45; antialiasing: true }
        }
    }
}
