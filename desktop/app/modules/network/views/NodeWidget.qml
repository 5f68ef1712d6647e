import QtQuick
import QtQuick.Controls

// The nodes tab: single nodes, subscription group cards and the members of
// unfolded groups, rebuilt when the nodes, the folding, the latencies or
// the refresh count change.
Item {
    id: tab
    objectName: "nodeWidget"
    // The page may outlive the controllers for the length of its exit.
    function ready() {
        try { return !!NetworkController && !!VpnController && !!NodeLists && !!AppController; } catch (e) { return false; }
    }
    readonly property var rows: !tab.ready() ? []
        : (VpnController.nodes, NetworkController.nodeLatencies, NetworkController.expandedSubscriptions,
           NetworkController.refreshCount, AppController.language, NodeLists.nodeRows(NetworkController))

    EmptyState {
        visible: tab.rows.length === 0
        text: qsTr("network_t1_t")
    }

    Flickable {
        id: flick
        anchors.fill: parent
        visible: tab.rows.length > 0
        contentHeight: column.height + 10
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: column
            y: 10
            width: flick.width
            spacing: 6
            Repeater {
                model: tab.rows
                delegate: Loader {
                    width: column.width
                    readonly property var entry: modelData
                    sourceComponent: modelData.kind === "group" ? groupComponent
                                   : modelData.kind === "member" ? memberComponent : nodeComponent
                }
            }
        }
    }

    Component {
        id: nodeComponent
        NodeRow {
            entry: parent ? parent.entry : ({})
            onEditClicked: NetworkController.editNode(entry.code)
            onDeleteClicked: deleteDialog.ask(entry.code, entry.title)
        }
    }
    Component {
        id: groupComponent
        GroupCard {
            entry: parent ? parent.entry : ({})
            onToggle: NetworkController.toggleSubscription(entry.subscriptionId)
            onSpeedTest: NodeLists.testGroup(NetworkController, entry.subscriptionId)
            onRefresh: NodeLists.refreshGroup(NetworkController, entry.subscriptionId)
            onDeleteClicked: deleteDialog.ask(entry.code, entry.title)
        }
    }
    Component {
        id: memberComponent
        MemberRow { entry: parent ? parent.entry : ({}) }
    }

    DeleteDialog { id: deleteDialog }
}
