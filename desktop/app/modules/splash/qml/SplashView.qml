import QtQuick
import QtQuick.Controls
import Brimo
import Brimo.Chrome

// The page of "/splash": the boot error screen when the controller holds a
// boot error; else (from 120 x 120 up) the title bar, the animated logo, the
// name, the current step and a spinner, or the error with retry and skip.
Rectangle {
    id: page
    property string routeName
    property var routeArgs
    readonly property var ctl: typeof SplashController !== "undefined" ? SplashController : null
    color: Theme.splashGround

    Component.onCompleted: if (ctl) ctl.onReady(); else Shell.showWindow()

    Loader {
        anchors.fill: parent
        active: page.ctl !== null && page.ctl.hasBootError
        sourceComponent: BootErrorScreen { model: page.ctl.bootErrorModel }
    }

    Item {
        id: splash
        objectName: "splashProper"
        anchors.fill: parent
        visible: page.ctl !== null && !page.ctl.hasBootError && page.width >= 120 && page.height >= 120
        readonly property bool failed: page.ctl !== null && page.ctl.errorText !== ""

        // A drag on the background moves the window.
        MouseArea {
            anchors.fill: parent
            onPressed: {
                var w = page.Window.window;
                if (w && w.visibility !== Window.FullScreen) w.startSystemMove();
            }
        }

        TitleBar {
            id: titleBar
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
        }

        Flickable {
            anchors.top: titleBar.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: buttons.visible ? buttons.top : parent.bottom
            contentHeight: Math.max(height, column.implicitHeight)
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            interactive: contentHeight > height

            Column {
                id: column
                width: parent.width
                y: Math.max(0, (parent.height - implicitHeight) / 2)

                Image {
                    anchors.horizontalCenter: parent.horizontalCenter
                    source: "qrc:/qt/qml/Brimo/Splash/assets/images/logo.png"
                    width: 90; height: 90
                    smooth: true
                    scale: page.ctl ? page.ctl.logoScale : 1
                    opacity: page.ctl ? page.ctl.logoOpacity : 1
                }
                Item { width: 1; height: 20 }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "BrimoVPN"
                    color: "white"
                    font.pixelSize: 28; font.bold: true; font.letterSpacing: 1.3
                    opacity: page.ctl ? page.ctl.textOpacity : 1
                }
                Item { width: 1; height: 10 }
                Text {
                    objectName: "statusText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, column.width - 60)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: page.ctl ? qsTr(page.ctl.statusText) : ""
                    color: Qt.rgba(1, 1, 1, 0.6)
                    font.pixelSize: 14
                    opacity: page.ctl ? page.ctl.textOpacity : 1
                }
                Item { width: 1; height: 40; visible: !splash.failed }
                BusyIndicator {
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: !splash.failed
                    running: visible
                    width: 26; height: 26
                    palette.dark: Theme.accent
                }
                Item { width: 1; height: 50; visible: splash.failed }
                Text {
                    objectName: "errorText"
                    visible: splash.failed
                    x: 80
                    width: column.width - 160
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: page.ctl ? qsTr(page.ctl.errorText) : ""
                    color: "red"
                    font.pixelSize: 13
                    lineHeight: 1.5
                }
            }
        }

        Item {
            id: buttons
            visible: splash.failed
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 30
            anchors.rightMargin: 30
            height: 64
            Button {
                id: skipButton
                objectName: "skipButton"
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                flat: true
                contentItem: Text {
                    text: qsTr("home_up_5")
                    color: Qt.rgba(1, 1, 1, 0.6)
                    font.pixelSize: 14
                }
                background: Item {}
                onClicked: page.ctl.skip()
            }
            Button {
                objectName: "retryButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                leftPadding: 18; rightPadding: 18; topPadding: 8; bottomPadding: 8
                contentItem: Text {
                    text: qsTr("splash_cc_1")
                    color: "white"
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignHCenter
                }
                background: Rectangle { radius: 4; color: parent.down ? Qt.darker(Theme.accent, 1.2) : Theme.accent }
                onClicked: page.ctl.next()
            }
        }
    }
}
