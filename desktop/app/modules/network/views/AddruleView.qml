import QtQuick
import QtQuick.Controls
import Brimo.Widgets

// The rule editor: the form (name, description, four lists, kind) or, for
// a new rule, the import of a rule text.
Rectangle {
    id: page
    objectName: "addruleView"
    property string routeName
    property var routeArgs
    property var routeParams
    property string pageName
    color: "#15171d"
    readonly property var c: AddruleController

    CustomContainer {
        anchors.fill: parent
        anchors.margins: 10
        padding: 10

        PageHeader {
            id: header
            title: qsTr("network_t2")
            onBack: NestedNavigator.back()
            PillButton {
                objectName: "modeChip"
                visible: page.c ? page.c.isNew : false
                caption: page.c && page.c.importMode ? qsTr("rule_form_increase") : qsTr("rule_form_import")
                tint: "#3a4150"
                height: 26
                onClicked: page.c.setImp()
            }
        }

        Flickable {
            id: flick
            y: header.height + 6
            width: parent.width
            height: parent.height - y
            contentHeight: body.height + 20
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            Column {
                id: body
                width: flick.width - 12
                spacing: 12

                Column {
                    objectName: "manualForm"
                    visible: page.c ? !page.c.importMode : true
                    width: parent.width
                    spacing: 12
                    FormField { objectName: "ruleNameField"; label: qsTr("rule_form_name"); hint: qsTr("rule_form_hintname")
                                text: page.c ? page.c.nameField : ""; onEdited: function(v) { page.c.nameField = v; } }
                    FormField { objectName: "ruleDescField"; label: qsTr("rule_form_desc"); hint: qsTr("rule_form_hintdesc")
                                text: page.c ? page.c.descField : ""; onEdited: function(v) { page.c.descField = v; } }
                    FormField { objectName: "forwardIpField"; label: qsTr("rule_form_forwardIp"); hint: qsTr("rule_form_hintforwardIp"); multiline: true
                                text: page.c ? page.c.forwardIpField : ""; onEdited: function(v) { page.c.forwardIpField = v; } }
                    FormField { objectName: "forwardDomainField"; label: qsTr("rule_form_forwardDomain"); hint: qsTr("rule_form_hintforwardDomain"); multiline: true
                                text: page.c ? page.c.forwardDomainField : ""; onEdited: function(v) { page.c.forwardDomainField = v; } }
                    FormField { objectName: "letgoIpField"; label: qsTr("rule_form_letgoIp"); hint: qsTr("rule_form_hintletgoIp"); multiline: true
                                text: page.c ? page.c.letgoIpField : ""; onEdited: function(v) { page.c.letgoIpField = v; } }
                    FormField { objectName: "letgoDomainField"; label: qsTr("rule_form_letgoDomain"); hint: qsTr("rule_form_hintletgoDomain"); multiline: true
                                text: page.c ? page.c.letgoDomainField : ""; onEdited: function(v) { page.c.letgoDomainField = v; } }
                    Column {
                        spacing: 4
                        Repeater {
                            model: [{ def: 0, key: "rule_form_nodef" }, { def: 9999, key: "rule_form_all" }, { def: 9998, key: "rule_form_extspeed" }]
                            Item {
                                objectName: "defOption"
                                width: optionRow.implicitWidth
                                height: optionRow.implicitHeight
                                Row {
                                    id: optionRow
                                    spacing: 8
                                    Rectangle {
                                        width: 16; height: 16; radius: 8
                                        anchors.verticalCenter: parent.verticalCenter
                                        color: "transparent"; border.width: 2; border.color: "#389bff"
                                        Rectangle { anchors.centerIn: parent; width: 8; height: 8; radius: 4; color: "#389bff"
                                                    visible: !!page.c && page.c.selectedDef === modelData.def }
                                    }
                                    Text { text: qsTr(modelData.key); color: "#d7dbe3"; font.pixelSize: 13 }
                                }
                                MouseArea {
                                    anchors.fill: parent
                                    cursorShape: Qt.PointingHandCursor
                                    onClicked: page.c.setDef(modelData.def)
                                }
                            }
                        }
                    }
                    PillButton {
                        objectName: "ruleSaveButton"
                        anchors.horizontalCenter: parent.horizontalCenter
                        caption: qsTr("rule_form_hintsave")
                        height: 34; width: 160
                        onClicked: page.c.save()
                    }
                }

                Column {
                    objectName: "importForm"
                    visible: page.c ? page.c.importMode : false
                    width: parent.width
                    spacing: 12
                    FormField { objectName: "ruleImportField"; label: qsTr("rule_form_importrules"); hint: qsTr("rule_form_importhint"); multiline: true
                                text: page.c ? page.c.importField : ""; onEdited: function(v) { page.c.importField = v; } }
                    PillButton {
                        objectName: "ruleImportButton"
                        anchors.horizontalCenter: parent.horizontalCenter
                        caption: qsTr("rule_form_import")
                        height: 34; width: 160
                        onClicked: page.c.save()
                    }
                }
            }
        }
    }
}
