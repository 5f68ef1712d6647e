import QtQuick
import Brimo.Redeem.Native
import QtQuick.Controls
import QtQuick.Layouts
import Brimo
import Brimo.Widgets

// The redeem centre: header with the refresh button, three tabs (redeem,
// my codes, history) over the route's RedeemController.
Rectangle {
    id: page
    objectName: "redeemView"
    property string routeName
    property var routeArgs
    property var routeParams
    property string pageName
    // Made when the page first asks; null once the route has left.
    readonly property var ctl: RedeemPages.controller()
    color: "#15171d"
    // Dark buttons: the Basic style's defaults are light.
    palette.button: "#3a383d"
    palette.buttonText: "white"
    palette.windowText: "white"
    palette.highlight: "#389bff"
    palette.highlightedText: "white"
    property bool alive: ctl !== null
    Connections { target: page.ctl; function onClosing() { page.alive = false; } }

    CustomContainer {
        anchors.fill: parent
        anchors.margins: 8
        padding: 10
        Loader {
            anchors.fill: parent
            active: page.alive
            sourceComponent: body
        }
    }

    Component {
        id: body
        Item {
            id: root
            readonly property var c: page.ctl
            Item {
                id: header
                width: parent.width
                height: 34
                Rectangle { width: 4; height: 18; radius: 2; color: "#389bff"; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    x: 12; anchors.verticalCenter: parent.verticalCenter
                    // Smaller type rather than under the refresh control.
                    width: Math.min(Math.ceil(titleMetrics.advanceWidth) + 1, header.width - 12 - refreshControl.width - 8)
                    fontSizeMode: Text.HorizontalFit; minimumPixelSize: 12
                    text: qsTr("redeem_center_title")
                    color: "white"; font.pixelSize: 17; font.bold: true
                    TextMetrics { id: titleMetrics; font.pixelSize: 17; font.bold: true; text: qsTr("redeem_center_title") }
                }
                Item {
                    objectName: "redeemRefresh"
                    id: refreshControl
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: refreshRow.implicitWidth
                    height: 24
                    Row {
                        id: refreshRow
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        BusyIndicator { visible: root.c.refreshing; running: visible; width: 18; height: 18 }
                        Glyph { visible: !root.c.refreshing; name: "refresh"; color: "#389bff"; font.pixelSize: 15 }
                        Text { visible: !root.c.refreshing; text: qsTr("redeem_refresh"); color: "#389bff"; font.pixelSize: 13 }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: if (!root.c.refreshing) root.c.startRefreshAll()
                    }
                }
            }
            AppTabBar {
                id: tabs
                objectName: "redeemTabs"
                width: parent.width
                anchors.top: header.bottom
                anchors.topMargin: 4
                tabs: [qsTr("redeem_tab_redeem"), qsTr("redeem_tab_my_codes"), qsTr("redeem_tab_history")]
                currentIndex: root.c.tabIndex
                onTabClicked: function(i) { root.c.tabIndex = i; }
            }
            StackLayout {
                objectName: "redeemPages"
                anchors.top: tabs.bottom
                anchors.topMargin: 8
                anchors.bottom: parent.bottom
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(820, parent.width)
                currentIndex: root.c.tabIndex
                RedeemTab { c: root.c }
                OwnedCodesTab { c: root.c }
                HistoryTab { c: root.c }
            }
        }
    }
}
