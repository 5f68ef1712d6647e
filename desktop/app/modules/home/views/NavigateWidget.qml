import QtQuick
import QtQuick.Controls

// The navigation rail: user header, six tabs and the footer.
Rectangle {
    id: rail
    color: "#0f1116"
    readonly property bool signedIn: UserController.loginOK
    readonly property string userName: (UserController.user && UserController.user.username) ? String(UserController.user.username) : ""

    function open(route, loginRequired) {
        if (loginRequired && !UserController.loginOK) HomeController.updateIndex("/login");
        else HomeController.updateIndex(route);
    }

    Column {
        id: top
        width: parent.width
        Item { width: 1; height: 32 }

        // User header.
        Item {
            objectName: "userHeader"
            width: parent.width
            height: 50 + 8 + 20
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 50; height: 50; radius: 25
                color: "#101820"
                border.color: "#3a404d"; border.width: 1
                Image {
                    anchors.fill: parent; anchors.margins: 1
                    source: "qrc:/qt/qml/Brimo/Home/assets/images/logo.png"
                    fillMode: Image.PreserveAspectFit; smooth: true
                }
            }
            Row {
                id: nameRow
                anchors.horizontalCenter: parent.horizontalCenter
                y: 58
                spacing: 4
                // One line each, at most 150 wide, elided; together they stay
                // inside the rail.
                Text {
                    objectName: "nameLine"
                    width: Math.min(150, implicitWidth,
                                    rail.width - 24 - (gradeLine.visible ? gradeLine.width + nameRow.spacing : 0))
                    text: HomeTexts.nameLine
                    color: "#e8eaef"; font.pixelSize: 13; font.bold: true
                    elide: Text.ElideRight
                }
                Text {
                    id: gradeLine
                    objectName: "gradeLine"
                    width: Math.min(150, implicitWidth)
                    text: HomeTexts.gradeLine
                    color: "#f5b942"; font.pixelSize: 12
                    elide: Text.ElideRight
                    visible: text.length > 0
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: HomeController.updateIndex(UserController.loginOK ? "/userinfo" : "/login")
            }
        }
        Item { width: 1; height: 16 }
    }

    Flickable {
        id: tabs
        y: top.height
        width: parent.width
        height: parent.height - top.height - footer.height
        contentHeight: tabColumn.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: tabColumn
            x: 12
            width: parent.width - 24
            spacing: 6
            RailTab { icon: "ic_quick_future.svg"; label: qsTr("selector_home"); route: "/country" }
            RailTab { icon: "ic_folder.svg"; label: qsTr("selector_network"); route: "/network" }
            RailTab { icon: "ic_redeem.svg"; label: qsTr("redeem_center_title"); route: "/redeem"; loginRequired: true }
            RailTab { icon: "ic_order_history.svg"; label: qsTr("order_history_title"); route: "/order_history"; loginRequired: true }
            RailTab {
                objectName: "notifyTab"
                icon: "tt.svg"; label: qsTr("notify_center"); route: "/notify_center"
                badge: (typeof NotificationController !== "undefined" && NotificationController)
                       ? HomeTexts.badge(NotificationController.unreadCount) : ""
            }
            RailTab { icon: "ic_settings.svg"; label: qsTr("selector_setting"); route: "/settings" }
        }
    }

    Column {
        id: footer
        y: parent.height - height
        width: parent.width
        Item { width: 1; height: 10 }
        Row {
            objectName: "footerButtons"
            visible: rail.userName.length > 0
            x: 16
            width: parent.width - 32
            spacing: 6
            readonly property bool privateEntry: AppController.privateNodeEntryEnabled
            FooterButton {
                width: parent.privateEntry ? (parent.width - 6) / 2 : parent.width
                label: qsTr("vip_renewalvip")
                onTapped: UserController.renew()
            }
            FooterButton {
                objectName: "privateNodeButton"
                visible: parent.privateEntry
                width: (parent.width - 6) / 2
                label: qsTr("vip_private_node")
                accent: "#f5b942"
                onTapped: UserController.openMember()
            }
        }
        Item { width: 1; height: 8 }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: HomeTexts.versionLine
            color: "#6b7280"; font.pixelSize: 10
        }
        Item { width: 1; height: 10 }
    }
}
