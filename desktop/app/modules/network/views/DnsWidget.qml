import QtQuick
import QtQuick.Controls

// The DNS tab: one card per DNS entry with edit, export and delete.
Item {
    id: tab
    objectName: "dnsWidget"
    // The page may outlive the controllers for the length of its exit.
    function ready() {
        try { return !!NetworkController && !!VpnController; } catch (e) { return false; }
    }
    readonly property var entries: !tab.ready() ? [] : (NetworkController.refreshCount, VpnController.dnsList)

    EmptyState {
        visible: tab.entries.length === 0
        text: qsTr("network_t3_t")
    }
    Flickable {
        id: flick
        anchors.fill: parent
        visible: tab.entries.length > 0
        contentHeight: column.height + 20
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: column
            y: 10
            width: flick.width
            spacing: 6
            Repeater {
                model: tab.entries
                delegate: Rectangle {
                    id: card
                    objectName: "dnsCard"
                    width: column.width
                    // Where the buttons leave the name too little room they go under it.
                    readonly property bool stacked: width - buttons.width - 36 < 120
                    height: stacked ? 10 + dnsName.height + 8 + buttons.height + 10 : 44
                    radius: 6
                    color: "#1b1f27"
                    border.width: 1; border.color: "#262b35"
                    Text {
                        id: dnsName
                        objectName: "dnsName"
                        x: 12
                        y: card.stacked ? 10 : (card.height - height) / 2
                        width: card.stacked ? parent.width - 24 : parent.width - buttons.width - 36
                        text: String(modelData.name)
                        color: "#e8eaef"; font.pixelSize: 13; font.bold: true
                        elide: Text.ElideRight
                    }
                    Row {
                        id: buttons
                        // Three pills of one size: the widest caption's.
                        readonly property real pillWidth: Math.max(48, editPill.naturalWidth, exportPill.naturalWidth,
                                                                   deletePill.naturalWidth)
                        anchors.right: parent.right; anchors.rightMargin: 12
                        y: card.stacked ? dnsName.y + dnsName.height + 8 : (card.height - height) / 2
                        spacing: 5
                        PillButton { id: editPill; objectName: "dnsEdit"; caption: qsTr("dnsrule_edit"); tint: "#2f6fd6"; width: buttons.pillWidth; height: 22; fontSize: 11; maxCaptionWidth: 120
                                     onClicked: NetworkController.editDns(modelData.id) }
                        PillButton { id: exportPill; objectName: "dnsExport"; caption: qsTr("dnsrule_export"); tint: "#8a5a2b"; width: buttons.pillWidth; height: 22; fontSize: 11; maxCaptionWidth: 120
                                     onClicked: NetworkController.exportDnsAt(modelData.id) }
                        PillButton { id: deletePill; objectName: "dnsDelete"; caption: qsTr("dnsrule_delete"); tint: "#c9303c"; width: buttons.pillWidth; height: 22; fontSize: 11; maxCaptionWidth: 120
                                     onClicked: NetworkController.deleteDnsAt(modelData.id) }
                    }
                }
            }
        }
    }
}
