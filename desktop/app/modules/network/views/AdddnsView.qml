import QtQuick
import QtQuick.Controls
import Brimo.Widgets

// The DNS entry editor: the form (name, server, host lines, block lists)
// or the import of a DNS text.
Rectangle {
    id: page
    objectName: "adddnsView"
    property string routeName
    property var routeArgs
    property var routeParams
    property string pageName
    color: "#15171d"
    readonly property var c: AdddnsController

    CustomContainer {
        anchors.fill: parent
        anchors.margins: 10
        padding: 10

        PageHeader {
            id: header
            title: qsTr("network_t3")
            onBack: NestedNavigator.back()
            PillButton {
                objectName: "modeChip"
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
                    FormField { objectName: "dnsNameField"; label: qsTr("dnsrule_form_name"); hint: qsTr("dnsrule_form_nameinti")
                                text: page.c ? page.c.nameField : ""; onEdited: function(v) { page.c.nameField = v; } }
                    FormField { objectName: "dnsIpField"; label: qsTr("dnsrule_form_dnsip"); hint: qsTr("dnsrule_form_dnsipdest")
                                text: page.c ? page.c.ipField : ""; onEdited: function(v) { page.c.ipField = v; } }
                    FormField { objectName: "dnsHostField"; label: qsTr("dnsrule_form_dnsrule"); hint: qsTr("dnsrule_form_dnsruledest"); multiline: true
                                text: page.c ? page.c.hostField : ""; onEdited: function(v) { page.c.hostField = v; } }
                    FormField { objectName: "dnsUrlField"; label: qsTr("dnsrule_form_adsrule"); hint: qsTr("dnsrule_form_adsruledest"); multiline: true
                                text: page.c ? page.c.urlField : ""; onEdited: function(v) { page.c.urlField = v; } }
                    PillButton {
                        objectName: "dnsSaveButton"
                        anchors.horizontalCenter: parent.horizontalCenter
                        caption: qsTr("general_save")
                        height: 34; width: 160
                        onClicked: page.c.save()
                    }
                }

                Column {
                    objectName: "importForm"
                    visible: page.c ? page.c.importMode : false
                    width: parent.width
                    spacing: 12
                    Rectangle {
                        width: parent.width
                        height: importField.height + 16
                        color: "transparent"; radius: 6
                        border.width: 1; border.color: "#2c313b"
                        FormField {
                            id: importField
                            objectName: "dnsImportField"
                            x: 8; y: 8; width: parent.width - 16
                            label: qsTr("dnsrule_form_imprule") + ":"
                            hint: qsTr("dnsrule_form_impruledest")
                            multiline: true; lines: 8
                            text: page.c ? page.c.importField : ""
                            onEdited: function(v) { page.c.importField = v; }
                        }
                    }
                    PillButton {
                        objectName: "dnsImportButton"
                        anchors.horizontalCenter: parent.horizontalCenter
                        caption: qsTr("rule_form_import")
                        height: 34; width: 160
                        onClicked: page.c.importPressed()
                    }
                }
            }
        }
    }
}
