import QtQuick
import QtQuick.Controls

// The rules tab: one card per custom rule with edit, export and delete.
Item {
    id: tab
    objectName: "ruleWidget"
    // The page may outlive the controllers for the length of its exit.
    function ready() {
        try { return !!NetworkController && !!VpnController; } catch (e) { return false; }
    }
    readonly property var rules: !tab.ready() ? [] : (NetworkController.refreshCount, VpnController.ruleList)

    EmptyState {
        visible: tab.rules.length === 0
        text: qsTr("network_t2_t")
    }
    Flickable {
        id: flick
        anchors.fill: parent
        visible: tab.rules.length > 0
        contentHeight: column.height + 20
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: column
            y: 10
            width: flick.width
            spacing: 5
            Repeater {
                model: tab.rules
                delegate: Rectangle {
                    id: card
                    objectName: "ruleCard"
                    width: column.width
                    // Where the buttons leave the texts too little room they go under them.
                    readonly property bool stacked: width - buttons.width - 36 < 120
                    height: stacked ? 10 + texts.height + 8 + buttons.height + 10 : 52
                    radius: 6
                    color: "#1b1f27"
                    border.width: 1; border.color: "#262b35"
                    Column {
                        id: texts
                        x: 12
                        y: card.stacked ? 10 : (card.height - height) / 2
                        width: card.stacked ? parent.width - 24 : parent.width - buttons.width - 36
                        spacing: 3
                        Text {
                            objectName: "ruleName"
                            width: parent.width
                            text: modelData.name === null || modelData.name === undefined ? "" : String(modelData.name)
                            color: "#e8eaef"; font.pixelSize: 13; font.bold: true
                            elide: Text.ElideRight
                        }
                        Text {
                            objectName: "ruleContent"
                            width: parent.width
                            text: modelData.content === null || modelData.content === undefined ? "No description"
                                                                                                 : String(modelData.content)
                            color: "#8a919d"; font.pixelSize: 11
                            elide: Text.ElideRight
                        }
                    }
                    Row {
                        id: buttons
                        // Three pills of one size: the widest caption's.
                        readonly property real pillWidth: Math.max(48, editPill.naturalWidth, exportPill.naturalWidth,
                                                                   deletePill.naturalWidth)
                        anchors.right: parent.right; anchors.rightMargin: 12
                        y: card.stacked ? texts.y + texts.height + 8 : (card.height - height) / 2
                        spacing: 5
                        PillButton { id: editPill; objectName: "ruleEdit"; caption: qsTr("rule_edit"); tint: "#2f6fd6"; width: buttons.pillWidth; height: 22; fontSize: 11; maxCaptionWidth: 120
                                     onClicked: NetworkController.editRule(modelData.value) }
                        PillButton { id: exportPill; objectName: "ruleExport"; caption: qsTr("rule_export"); tint: "#8a5a2b"; width: buttons.pillWidth; height: 22; fontSize: 11; maxCaptionWidth: 120
                                     onClicked: NetworkController.exportRule(modelData.value) }
                        PillButton { id: deletePill; objectName: "ruleDelete"; caption: qsTr("rule_delete"); tint: "#c9303c"; width: buttons.pillWidth; height: 22; fontSize: 11; maxCaptionWidth: 120
                                     onClicked: NetworkController.deleteRuleAt(modelData.value) }
                    }
                }
            }
        }
    }
}
