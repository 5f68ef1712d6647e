import QtQuick

// One rail tab: blue when current, grey under the pointer, a badge when set.
Rectangle {
    id: tab
    property string icon
    property string label
    property string route
    property bool loginRequired: false
    property string badge: ""
    readonly property bool current: HomeController.currentRoute === route
    readonly property bool hovered: HomeController.hoverRoute === route
    width: parent ? parent.width : 200
    height: 44
    radius: 10
    color: current ? Qt.rgba(0.23, 0.51, 0.96, 0.32) : hovered ? Qt.rgba(0.55, 0.57, 0.62, 0.30) : "transparent"

    Row {
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
        Item {
            width: 23; height: 23
            Image {
                anchors.fill: parent
                source: "qrc:/qt/qml/Brimo/Home/assets/images/" + tab.icon
                sourceSize.width: 46; sourceSize.height: 46
            }
            Rectangle {
                objectName: "badge"
                visible: tab.badge.length > 0
                x: parent.width - width / 2 - 2
                y: -6
                radius: 8
                height: Math.max(14, badgeText.implicitHeight + 2)
                width: Math.max(14, badgeText.implicitWidth + 8)
                color: "#ef4444"
                Text {
                    id: badgeText
                    anchors.centerIn: parent
                    text: tab.badge
                    color: "white"; font.pixelSize: 9; font.bold: true
                }
            }
        }
        Text {
            width: tab.width - 12 - 23 - 10 - 6
            anchors.verticalCenter: parent.verticalCenter
            text: tab.label
            color: tab.current ? "#ffffff" : "#c9ced8"
            font.pixelSize: 14
            elide: Text.ElideRight
        }
    }
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onEntered: HomeController.upOnEnter(tab.route)
        onExited: HomeController.upOnExit()
        onClicked: {
            if (tab.loginRequired && !UserController.loginOK) HomeController.updateIndex("/login");
            else HomeController.updateIndex(tab.route);
        }
    }
}
