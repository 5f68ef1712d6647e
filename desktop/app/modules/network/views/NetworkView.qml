import QtQuick
import QtQuick.Layouts
import Brimo.Widgets

// The network screen: header (title, buy-node and add buttons), the tab bar
// and the selected tab's contents.
Rectangle {
    id: page
    objectName: "networkView"
    property string routeName
    property var routeArgs
    property var routeParams
    property string pageName
    color: "#15171d"

    readonly property int tab: NetworkController ? NetworkController.selectedTab : 0
    readonly property var titles: [qsTr("network_t1"), qsTr("network_t2"), qsTr("network_t3")]
    readonly property var addTitles: [qsTr("network_add_t1"), qsTr("network_add_t2"), qsTr("network_add_t3")]
    readonly property string addCaption: addTitles[tab >= 0 && tab < 3 ? tab : 0]

    CustomContainer {
        anchors.fill: parent
        anchors.margins: 10
        padding: 10

        Item {
            id: header
            width: parent.width
            height: 40
            Text {
                objectName: "networkTitle"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - buttons.width - 20
                text: page.titles[page.tab >= 0 && page.tab < 3 ? page.tab : 0]
                color: "#e8eaef"; font.pixelSize: 15; font.bold: true
                elide: Text.ElideRight
            }
            Row {
                id: buttons
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                PillButton {
                    objectName: "buyNodeButton"
                    visible: AppController.privateNodeNetworkEntryEnabled
                    caption: qsTr("network_buy_node")
                    tooltip: caption
                    icon: "qrc:/qt/qml/Brimo/Network/assets/images/store.svg"
                    tint: "#7b4fd6"
                    maxCaptionWidth: 150
                    onClicked: UserController.openMember()
                }
                PillButton {
                    id: addButton
                    objectName: "addButton"
                    caption: shown
                    tooltip: page.addCaption
                    icon: "qrc:/qt/qml/Brimo/Network/assets/images/plus.svg"
                    tint: "#2f6fd6"
                    maxCaptionWidth: 176
                    property string shown: page.addCaption
                    onClicked: NetworkController.toPage()
                    // The old caption fades out and the new one in, 160 ms in all.
                    Connections {
                        target: page
                        function onAddCaptionChanged() { swap.restart(); }
                    }
                    SequentialAnimation {
                        id: swap
                        NumberAnimation { target: addButton; property: "captionOpacity"; to: 0; duration: 80 }
                        ScriptAction { script: addButton.shown = page.addCaption }
                        NumberAnimation { target: addButton; property: "captionOpacity"; to: 1; duration: 80 }
                    }
                    property real captionOpacity: 1
                    opacity: 0.35 + 0.65 * captionOpacity
                }
            }
        }

        AppTabBar {
            id: tabBar
            objectName: "networkTabs"
            y: header.height + 4
            tabs: [qsTr("network_t1"), qsTr("network_t2"), qsTr("network_t3")]
            currentIndex: page.tab
            onTabClicked: function(index) { NetworkController.setSe(index); }
        }

        StackLayout {
            y: tabBar.y + tabBar.height + 6
            width: parent.width
            height: parent.height - y
            currentIndex: page.tab
            NodeWidget {}
            RuleWidget {}
            DnsWidget {}
        }
    }
}
