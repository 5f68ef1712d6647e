import QtQuick
import QtQuick.Controls

// The user info page "/userinfo": membership card, shortcuts and devices.
ScrollPage {
    id: page
    objectName: "userinfoView"
    readonly property var ctl: Account.userinfo
    readonly property string lang: AppController.language
    readonly property var user: UserController.user
    readonly property bool signedIn: UserController.loginOK
    readonly property bool metered: UserController.isMetered

    function delCli(slot) {
        removal.slot = slot;
        removal.text = page.ctl ? page.ctl.removalMessageAt(slot) : "";
        removal.open();
    }

    PageTitle { text: (page.lang, qsTr("selector_userinfo")) }

    // Membership card
    Rectangle {
        objectName: "membershipCard"
        width: parent.width
        height: cardColumn.implicitHeight
        radius: 12
        color: "#1d2129"
        border.color: "#272c36"
        Column {
            id: cardColumn
            width: parent.width
            Item {
                width: parent.width
                height: 96
                Image {
                    id: logo
                    objectName: "accountLogo"
                    x: 18; anchors.verticalCenter: parent.verticalCenter
                    width: 60; height: 60
                    source: "qrc:/qt/qml/Brimo/Home/assets/images/logo.png"
                    fillMode: Image.PreserveAspectFit
                    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: NestedNavigator.toNamed("/account") }
                    Rectangle {
                        id: vipBadge
                        objectName: "vipBadge"
                        visible: page.signedIn
                        anchors.horizontalCenter: parent.horizontalCenter
                        anchors.bottom: parent.bottom
                        anchors.bottomMargin: -6
                        width: badgeText.implicitWidth + 10; height: 16; radius: 8
                        color: "#ff9800"
                        Text { id: badgeText; anchors.centerIn: parent; text: (page.lang, UserController.vipText); color: "white"; font.pixelSize: 10; font.bold: true }
                    }
                }
                Column {
                    // Clear of the logo and of its badge, which may be wider.
                    x: logo.x + Math.max(logo.width, (logo.width + (vipBadge.visible ? vipBadge.width : 0)) / 2) + 16
                    width: parent.width - x - 16
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    // The name takes what the gear leaves and elides; the gear stays in view.
                    Item {
                        width: parent.width
                        height: Math.max(userName.implicitHeight, gear.height)
                        Text {
                            id: userName
                            objectName: "userName"
                            width: Math.min(implicitWidth, parent.width - gear.width - 8)
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.user.username !== undefined && page.user.username !== null ? String(page.user.username) : ""
                            color: "#ffffff"; font.pixelSize: 20; font.bold: true
                            elide: Text.ElideRight
                        }
                        Icon {
                            id: gear
                            objectName: "accountGear"
                            x: userName.width + 8
                            name: "gear"; size: 18; anchors.verticalCenter: parent.verticalCenter
                            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: NestedNavigator.toNamed("/account") }
                        }
                    }
                    Row {
                        spacing: 6
                        Text { objectName: "userIid"; text: "ID:" + UserController.iid; color: "#c9ced8"; font.pixelSize: 13 }
                        Icon {
                            objectName: "copyIid"
                            name: "copy"; size: 15; anchors.verticalCenter: parent.verticalCenter
                            MouseArea {
                                anchors.fill: parent; cursorShape: Qt.PointingHandCursor
                                onClicked: if (page.ctl) page.ctl.copyIid()
                            }
                        }
                    }
                    Text {
                        objectName: "expiryText"
                        width: parent.width
                        text: (page.lang, UserController.dayText)
                        color: "#8d93a1"; font.pixelSize: 12
                        elide: Text.ElideRight
                    }
                }
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: "#272c36" }
            }
            Row {
                width: parent.width
                height: 80
                CenteredInfo {
                    objectName: "gradeHalf"
                    width: parent.width / 2; height: parent.height
                    icon: "star_blue"
                    first: (page.lang, qsTr("userinfo_vipgrade"))
                    second: (page.lang, UserController.vipText)
                    onTapped: UserController.renew()
                    Rectangle { anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; width: 1; height: 44; color: "#272c36" }
                }
                CenteredInfo {
                    objectName: "timeHalf"
                    width: parent.width / 2; height: parent.height
                    icon: page.metered ? "data" : "clock"
                    first: (page.lang, UserController.user, page.metered
                            ? qsTr("vip_traffic_used") + ": " + UserController.getTrafficUsedValueText()
                            : qsTr("userinfo_timetoend"))
                    second: (page.lang, UserController.user, page.metered
                             ? qsTr("vip_traffic_total") + ": " + UserController.getTrafficTotalValueText()
                             : UserController.daysLeft + " " + qsTr("userinfo_aday"))
                    onTapped: UserController.renew()
                }
            }
            Item {
                objectName: "trafficPackageRow"
                visible: page.ctl ? page.ctl.trafficPackageRow : false
                width: parent.width
                // The two figures sit on one line when they fit, else on two; the row grows.
                height: visible ? Math.max(56, packageFigures.implicitHeight + 20) : 0
                Rectangle { width: parent.width; height: 1; color: "#272c36" }
                Icon { id: packageIcon; x: 18; name: "data_blue"; size: 20; anchors.verticalCenter: parent.verticalCenter }
                Flow {
                    id: packageFigures
                    x: packageIcon.x + packageIcon.width + 10
                    width: parent.width - x - 40
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    Text {
                        width: Math.min(implicitWidth, packageFigures.width)
                        wrapMode: Text.Wrap
                        text: (page.lang, UserController.user, qsTr("vip_traffic_remaining") + ": " + UserController.getTrafficRemainingValueText())
                        color: "#c9ced8"; font.pixelSize: 13
                    }
                    Text {
                        width: Math.min(implicitWidth, packageFigures.width)
                        wrapMode: Text.Wrap
                        text: (page.lang, UserController.user, qsTr("vip_traffic_total") + ": " + UserController.getActiveTrafficTotalValueText())
                        color: "#389bff"; font.pixelSize: 13
                    }
                }
                Text { anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter; text: "›"; color: "#7c8391"; font.pixelSize: 20 }
                MouseArea { anchors.fill: parent; enabled: parent.visible; cursorShape: Qt.PointingHandCursor; onClicked: UserController.renew() }
            }
        }
    }

    ServiceEntry {
        objectName: "redeemEntry"
        icon: "gift_white"; from: "#ff8a3d"; to: "#ff5e7e"
        title: (page.lang, qsTr("redeem_center_title"))
        subtitle: (page.lang, qsTr("redeem_center_subtitle"))
        subtitleObjectName: "redeemSubtitle"
        onTapped: NestedNavigator.toNamed(UserController.loginOK ? "/redeem" : "/login")
    }
    ServiceEntry {
        objectName: "orderEntry"
        icon: "receipt_white"; from: "#2fb5a0"; to: "#389bff"
        title: (page.lang, qsTr("order_history_title"))
        subtitle: (page.lang, qsTr("order_history_subtitle"))
        subtitleOneLine: false
        onTapped: NestedNavigator.toNamed("/order_history")
    }

    // Devices
    Column {
        objectName: "deviceSection"
        width: parent.width
        spacing: 10
        Rectangle {
            width: parent.width; height: 48; radius: 10
            color: "#1d2129"; border.color: "#272c36"
            Row {
                x: 16; anchors.verticalCenter: parent.verticalCenter; spacing: 10
                Icon { name: "devices"; anchors.verticalCenter: parent.verticalCenter }
                Text { objectName: "deviceHeader"; text: (page.lang, qsTr("userinfo_did") + ":(" + qsTr("userinfo_load") + ")"); color: "#e8eaef"; font.pixelSize: 14; anchors.verticalCenter: parent.verticalCenter }
            }
        }
        Repeater {
            model: page.ctl ? page.ctl.deviceSlots : []
            Rectangle {
                // A delegate may outlive its page by a moment while the page is torn down.
                readonly property string lang: AppController.language
                objectName: modelData.filled ? "deviceSlot" : "lockedSlot"
                id: slot
                width: parent ? parent.width : 0; height: Math.max(48, slotText.height + 20); radius: 10
                color: "#1d2129"; border.color: "#272c36"
                Row {
                    x: 16; anchors.verticalCenter: parent.verticalCenter; spacing: 10
                    Icon { id: slotIcon; name: modelData.filled ? modelData.icon : "locked"; anchors.verticalCenter: parent.verticalCenter }
                    // Wraps rather than run under the remove button.
                    Text {
                        id: slotText
                        objectName: "slotText"
                        width: Math.min(implicitWidth, slot.width - 16 - slotIcon.width - 10 - (removeText.visible ? removeText.width + 32 : 16))
                        wrapMode: Text.WordWrap
                        anchors.verticalCenter: parent.verticalCenter
                        text: (parent.parent.lang, modelData.filled ? qsTr("userinfo_did") + ": " + modelData.name
                                                           : qsTr("userinfo_did") + ":(" + qsTr("unlocked") + ")")
                        color: modelData.filled ? "#e8eaef" : "#7c8391"; font.pixelSize: 14
                    }
                }
                Text {
                    id: removeText
                    objectName: "removeDevice"
                    visible: modelData.filled
                    anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter
                    text: (parent.lang, qsTr("userinfo_del")); color: "#389bff"; font.pixelSize: 13
                    MouseArea { anchors.fill: parent; enabled: parent.visible; cursorShape: Qt.PointingHandCursor; onClicked: page.delCli(index) }
                }
            }
        }
    }

    TextDialog {
        id: removal
        objectName: "removalDialog"
        property int slot: -1
        closeOutside: true
        title: (page.lang, qsTr("userinfo_delrm"))
        buttons: (page.lang, [{ text: qsTr("userinfo_cancel"), action: "close" }, { text: qsTr("userinfo_confirm"), action: "confirm" }])
        onAction: function(name) {
            removal.close();
            if (name === "confirm" && page.ctl) page.ctl.delToCliAt(removal.slot);
        }
    }
}
