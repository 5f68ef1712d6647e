import QtQuick
import QtQuick.Controls

// A dialog with a title, a scrolling text and buttons; it closes only by its buttons
// unless `closeOutside`.
Popup {
    id: dlg
    property string title
    property string text
    property string note
    property bool closeOutside: false
    property var buttons: [{ text: "OK", action: "close" }]
    signal action(string name)
    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: closeOutside ? (Popup.CloseOnEscape | Popup.CloseOnPressOutside) : Popup.NoAutoClose
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0
    width: Math.min(parent ? parent.width - 80 : 560, 560)
    padding: 0
    background: Rectangle { color: "#1d2028"; radius: 10; border.color: "#2f3440" }
    contentItem: Column {
        spacing: 10
        Item { width: 1; height: 6 }
        Text {
            x: 20; width: dlg.width - 40
            horizontalAlignment: Text.AlignHCenter
            text: dlg.title
            color: "#e8eaef"; font.pixelSize: 16; font.bold: true
            wrapMode: Text.Wrap
        }
        ScrollView {
            x: 20
            width: dlg.width - 40
            height: Math.min(body.implicitHeight, dlg.parent ? dlg.parent.height * 0.55 : 360)
            clip: true
            Text {
                id: body
                width: dlg.width - 56
                text: dlg.text
                color: "#c9ced8"; font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }
        Text {
            x: 20; width: dlg.width - 40
            visible: dlg.note.length > 0
            text: dlg.note
            color: "#8d93a1"; font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 16
            spacing: 10
            Repeater {
                model: dlg.buttons
                Button {
                    objectName: "dialogButton_" + modelData.action
                    text: modelData.text
                    flat: true
                    contentItem: Text {
                        text: parent.text; color: "#389bff"; font.pixelSize: 14; font.bold: true
                        horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle { color: parent.hovered ? "#262a34" : "transparent"; radius: 6 }
                    onClicked: {
                        if (modelData.action === "close") dlg.close();
                        else dlg.action(modelData.action);
                    }
                }
            }
        }
        Item { width: 1; height: 4 }
    }
}
