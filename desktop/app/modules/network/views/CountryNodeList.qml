import QtQuick
import QtQuick.Controls

// The home page's list of selectable entries: the automatic entry, custom
// nodes (subscriptions folded into group rows) and the service's areas.
// `state` is the page's CountryController.
Item {
    id: list
    objectName: "countryNodeList"
    property var state: null
    readonly property var rows: typeof NodeLists === "undefined" || !NodeLists ? []
        : (VpnController.vpnList, VpnController.selectedCode, AppController.language,
           state ? state.nodeLatencies : null, state ? state.expandedSubscriptions : null,
           NodeLists.countryRows(state))

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.height + 70
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: column
            y: 10
            x: 16
            width: flick.width - 32
            spacing: 6
            Repeater {
                model: list.rows
                delegate: Loader {
                    width: column.width
                    readonly property var entry: modelData
                    sourceComponent: modelData.kind === "group" ? groupComponent
                                   : modelData.kind === "member" ? memberComponent : entryComponent
                }
            }
        }
    }

    Component {
        id: groupComponent
        GroupCard {
            entry: parent ? parent.entry : ({})
            showDelete: false
            onToggle: list.state.toggleSubscription(entry.subscriptionId)
            onSpeedTest: NodeLists.testGroup(list.state, entry.subscriptionId)
            onRefresh: NodeLists.refreshGroup(list.state, entry.subscriptionId)
        }
    }
    Component {
        id: memberComponent
        MemberRow {
            entry: parent ? parent.entry : ({})
            selectable: true
            onTapped: VpnController.select(entry.code)
        }
    }
    Component {
        id: entryComponent
        Rectangle {
            id: row
            objectName: "entryRow"
            readonly property var entry: parent ? parent.entry : ({})
            height: 46
            radius: 6
            color: "#1b1f27"
            border.width: 1
            border.color: entry.selected ? "#d06c72" : "#262b35"
            Rectangle {
                id: badge
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                width: 40; height: 25; radius: 4
                color: row.entry.color || "#3a4150"
                Text { anchors.centerIn: parent; text: row.entry.badge || ""; color: "white"; font.pixelSize: 10; font.bold: true }
            }
            Text {
                id: name
                objectName: "entryName"
                anchors.left: badge.right; anchors.leftMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, row.width - badge.width - (latency.visible ? latency.implicitWidth : 0) - 80)
                text: (row.entry.title || "") + (row.entry.custom ? "(" + qsTr("country_t1") + ")" : "")
                color: "#e8eaef"; font.pixelSize: 13
                elide: Text.ElideRight
            }
            Text {
                id: latency
                anchors.left: name.right; anchors.leftMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                visible: (row.entry.latency || "").length > 0
                text: row.entry.latencyLabel || ""
                color: row.entry.latencyColor || "#607d8b"
                font.pixelSize: 12; font.bold: true
            }
            Rectangle {
                objectName: "entryRadio"
                readonly property bool checked: !!row.entry.selected
                anchors.right: parent.right; anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                width: 18; height: 18; radius: 9
                color: "transparent"
                border.width: 2; border.color: checked ? "#d06c72" : "#5a616d"
                Rectangle { anchors.centerIn: parent; width: 8; height: 8; radius: 4; color: "#d06c72"; visible: parent.checked }
                // Only the selection control selects; the rest of the row does not react to taps.
                MouseArea {
                    objectName: "entryRadioArea"
                    anchors.fill: parent; anchors.margins: -6
                    cursorShape: Qt.PointingHandCursor
                    onClicked: VpnController.select(row.entry.code)
                }
            }
        }
    }
}
