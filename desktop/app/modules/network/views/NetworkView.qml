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
            // The buttons at their natural width (up to their caption bounds);
            // when they and the title do not fit on one line, they move under it.
            // (Measured apart from the texts' own layout, which follows these.)
            readonly property real buttonsWidth: (buyNode.visible ? Math.min(buyCaption.advanceWidth, 150) + 38 + buttons.spacing : 0)
                                                 + Math.min(addCaption.advanceWidth, 176) + 38
            readonly property bool stacked: width > 0 && titleMetrics.advanceWidth + 20 + buttonsWidth > width
            // What the buttons may take; past it their captions elide (the tooltip keeps them whole).
            readonly property real buttonsRoom: stacked ? width : width - titleMetrics.advanceWidth - 20
            // The captions' share of that room (each pill adds 38 around its
            // caption). The add caption stays whole while the buy caption keeps
            // at least half; else they halve the room, so neither shrinks to a stub.
            readonly property real captionRoom: buttonsRoom - 38 - (buyNode.visible ? buttons.spacing + 38 : 0)
            readonly property real addNeed: Math.ceil(Math.min(addCaption.advanceWidth, 176)) + 1
            readonly property real buyNeed: Math.ceil(Math.min(buyCaption.advanceWidth, 150)) + 1
            readonly property real buyShare: !buyNode.visible ? 0
                : Math.floor(Math.min(buyNeed, Math.max(captionRoom - addNeed, captionRoom / 2)))
            TextMetrics { id: titleMetrics; font: networkTitle.font; text: networkTitle.text }
            TextMetrics { id: buyCaption; font.pixelSize: buyNode.fontSize; font.bold: true; text: buyNode.caption }
            TextMetrics { id: addCaption; font.pixelSize: addButton.fontSize; font.bold: true; text: addButton.caption }
            height: stacked ? 74 : 40
            Text {
                id: networkTitle
                objectName: "networkTitle"
                y: (40 - height) / 2
                width: header.stacked ? parent.width : parent.width - buttons.width - 20
                text: page.titles[page.tab >= 0 && page.tab < 3 ? page.tab : 0]
                color: "#e8eaef"; font.pixelSize: 15; font.bold: true
                elide: Text.ElideRight
            }
            Row {
                id: buttons
                anchors.right: parent.right
                y: header.stacked ? 40 : (40 - height) / 2
                spacing: 8
                PillButton {
                    id: buyNode
                    objectName: "buyNodeButton"
                    visible: AppController.privateNodeNetworkEntryEnabled
                    caption: qsTr("network_buy_node")
                    tooltip: caption
                    icon: "qrc:/qt/qml/Brimo/Network/assets/images/store.svg"
                    tint: "#7b4fd6"
                    maxCaptionWidth: Math.max(0, Math.min(150, header.buyShare))
                    onClicked: UserController.openMember()
                }
                PillButton {
                    id: addButton
                    objectName: "addButton"
                    caption: shown
                    tooltip: page.addCaption
                    icon: "qrc:/qt/qml/Brimo/Network/assets/images/plus.svg"
                    tint: "#2f6fd6"
                    maxCaptionWidth: Math.max(0, Math.min(176, header.captionRoom - header.buyShare))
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
