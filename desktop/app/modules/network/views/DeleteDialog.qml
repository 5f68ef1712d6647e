import QtQuick
import QtQuick.Controls

// Confirmation of a node or group delete. It stays open while the delete
// runs and closes when the controller says it is done.
Dialog {
    id: dialog
    objectName: "deleteDialog"
    property string code
    property string heading
    property bool running: false
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: Overlay.overlay ? Math.min(360, Overlay.overlay.width - 24) : 360
    padding: 20
    background: Rectangle { color: "#262b35"; radius: 8; border.color: "#343a46" }

    function ask(nodeCode, title) {
        code = nodeCode;
        heading = title;
        running = false;
        open();
    }

    Connections {
        target: NetworkController
        function onDeleteFinished(ok) {
            dialog.running = false;
            if (ok) dialog.close();
        }
    }

    contentItem: Column {
        spacing: 14
        Text {
            objectName: "deleteTitle"
            width: parent.width
            text: dialog.heading
            color: "white"; font.pixelSize: 16; font.bold: true
            elide: Text.ElideRight
        }
        Text {
            width: parent.width
            text: qsTr("network_load_conn")
            color: "#c9ced8"; font.pixelSize: 13; wrapMode: Text.Wrap
        }
        Row {
            anchors.right: parent.right
            spacing: 10
            PillButton {
                objectName: "deleteCancel"
                caption: qsTr("network_load_cancel")
                tint: "#3a4150"
                height: 30
                onClicked: dialog.close()
            }
            PillButton {
                objectName: "deleteConfirm"
                caption: qsTr("network_load_confirm")
                tint: "#d9434f"
                height: 30
                opacity: dialog.running ? 0.6 : 1
                onClicked: {
                    if (dialog.running) return;
                    dialog.running = true;
                    NetworkController.deleteNode(dialog.code);
                }
            }
        }
    }
}
