import QtQuick
import QtQuick.Controls
import Brimo.Widgets

// The add-node page: name, the address area when one node is edited, the
// code field (fixed while editing), the key, save, and the guide card.
Rectangle {
    id: page
    objectName: "addnodeView"
    property string routeName
    property var routeArgs
    property var routeParams
    property string pageName
    color: "#15171d"
    readonly property var c: AddnodeController
    // Decided once the form is filled: editing one node.
    readonly property bool editing: c ? c.idField.length > 0 : false

    CustomContainer {
        anchors.fill: parent
        anchors.margins: 10
        padding: 10

        PageHeader {
            id: header
            title: qsTr("network_t1")
            onBack: NestedNavigator.back()
        }

        Flickable {
            id: flick
            y: header.height + 6
            width: parent.width
            height: parent.height - y
            contentHeight: form.height + 20
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            Column {
                id: form
                width: flick.width - 12
                spacing: 12

                FormField {
                    objectName: "nameField"
                    label: qsTr("nodeform_form_name")
                    hint: qsTr("nodeform_form_name_hint")
                    text: page.c ? page.c.nameField : ""
                    // Names from links may be longer: only typing is limited.
                    maxLength: page.c && page.c.nameField.length > 8 ? -1 : 8
                    showCount: maxLength > 0
                    onEdited: function(v) { page.c.nameField = v; }
                }
                Column {
                    objectName: "addressArea"
                    visible: page.editing
                    width: parent.width
                    spacing: 10
                    FormField {
                        objectName: "originField"
                        label: qsTr("nodeform_form_origin")
                        hint: "—"
                        text: page.c ? page.c.originText : ""
                        readOnly: true
                        textColor: "#8a919d"
                    }
                    Row {
                        width: parent.width
                        spacing: 10
                        FormField {
                            objectName: "ipField"
                            width: (parent.width - 10) * 0.75
                            label: qsTr("nodeform_form_IP")
                            hint: qsTr("nodeform_form_IP_hint")
                            text: page.c ? page.c.ipField : ""
                            fieldEnabled: page.c ? page.c.addressEditable : false
                            onEdited: function(v) { page.c.ipField = v; }
                        }
                        FormField {
                            objectName: "portField"
                            width: (parent.width - 10) * 0.25
                            label: qsTr("nodeform_form_port")
                            hint: qsTr("nodeform_form_port_hint")
                            text: page.c ? page.c.portField : ""
                            numeric: true
                            fieldEnabled: page.c ? page.c.addressEditable : false
                            onEdited: function(v) { page.c.portField = v; }
                        }
                    }
                }
                FormField {
                    objectName: "codeField"
                    label: qsTr("nodeform_form_code")
                    hint: qsTr("nodeform_form_code_hint")
                    text: page.c ? page.c.codeField : ""
                    fieldEnabled: !page.editing
                    onEdited: function(v) { page.c.codeField = v; }
                    onTapped: page.c.copyCode()
                }
                FormField {
                    objectName: "keyField"
                    label: qsTr("nodeform_form_key")
                    hint: qsTr("nodeform_form_key_hint")
                    text: page.c ? page.c.keyField : ""
                    onEdited: function(v) { page.c.keyField = v; }
                }
                PillButton {
                    objectName: "saveButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    caption: qsTr("nodeform_form_save")
                    height: 34
                    width: 160
                    opacity: page.c && page.c.saving ? 0.6 : 1
                    onClicked: page.c.save()
                }

                // The guide card.
                Rectangle {
                    objectName: "guideCard"
                    width: parent.width
                    height: guide.height + 24
                    radius: 8
                    color: "#1b1f27"
                    border.width: 1; border.color: "#262b35"
                    Column {
                        id: guide
                        x: 14; y: 12
                        width: parent.width - 28
                        spacing: 6
                        Row {
                            spacing: 8
                            Rectangle {
                                width: 24; height: 24; radius: 5; color: "#1f3350"
                                Image { anchors.centerIn: parent; width: 16; height: 16
                                        source: "qrc:/qt/qml/Brimo/Network/assets/images/info.svg" }
                            }
                            Text { text: qsTr("nodeform_help_title"); color: "#e8eaef"; font.pixelSize: 14; font.bold: true
                                   anchors.verticalCenter: parent.verticalCenter }
                        }
                        Repeater {
                            model: ["nodeform_help_supported", "nodeform_help_note", "nodeform_help_advanced"]
                            Text { width: guide.width; text: qsTr(modelData); color: "#aab1bd"; font.pixelSize: 12; wrapMode: Text.Wrap }
                        }
                        Text { text: qsTr("nodeform_help_examples"); color: "#c9ced8"; font.pixelSize: 12; font.bold: true }
                        Repeater {
                            model: ["nodeform_help_example_brimo", "nodeform_help_example_socks5", "nodeform_help_example_socks5h",
                                    "nodeform_help_example_vless", "nodeform_help_example_trojan", "nodeform_help_example_ss",
                                    "nodeform_help_example_vmess", "nodeform_help_example_subscription"]
                            TextEdit {
                                width: guide.width
                                text: qsTr(modelData)
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.WrapAnywhere
                                color: "#9fc4ff"; font.family: "monospace"; font.pixelSize: 11
                            }
                        }
                        Row {
                            objectName: "contactLine"
                            spacing: 6
                            readonly property bool hasContact: (AppController.conf, page.c ? page.c.hasContact() : false)
                            Image {
                                width: 14; height: 14
                                anchors.verticalCenter: parent.verticalCenter
                                source: parent.hasContact ? "qrc:/qt/qml/Brimo/Network/assets/images/send.svg"
                                                          : "qrc:/qt/qml/Brimo/Network/assets/images/send_off.svg"
                            }
                            // Wraps within the guide card.
                            Text {
                                width: Math.min(implicitWidth, guide.width - 20)
                                wrapMode: Text.WordWrap
                                text: qsTr("nodeform_help_contact_tg") + " " + (AppController.conf, page.c ? page.c.contactText() : "")
                                color: parent.hasContact ? "#4aa3ff" : "#6b7280"
                                font.pixelSize: 12
                                MouseArea {
                                    anchors.fill: parent
                                    enabled: parent.parent.hasContact
                                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                                    onClicked: page.c.openContact()
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
