import QtQuick
import Brimo.Redeem.Native
import QtQuick.Controls

// The share dialog of an owned code: the message to copy or to send by e-mail.
Dialog {
    id: dlg
    property string shareText
    property string subject
    objectName: "shareDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // Dark buttons: the Basic style's defaults are light.
    palette.button: "#3a383d"
    palette.buttonText: "white"
    palette.windowText: "white"
    palette.highlight: "#389bff"
    palette.highlightedText: "white"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(460 + 48, (parent ? parent.width : 508) - 40)
    function openFor(code) {
        var m = RedeemTexts.composeShareFor(code);
        shareText = m.text;
        subject = m.subject;
        open();
    }
    background: Rectangle { color: "#262429"; radius: 14; border.color: Qt.rgba(1, 1, 1, 0.08) }
    header: Row {
        spacing: 8
        leftPadding: 22; topPadding: 18
        Glyph { name: "share"; color: "#7868f6"; font.pixelSize: 17 }
        Text { text: qsTr("redeem_share_code"); color: "white"; font.pixelSize: 16; font.bold: true }
    }
    contentItem: Column {
        objectName: "shareDialogContent"
        spacing: 12
        Text { width: parent.width; wrapMode: Text.Wrap; text: qsTr("redeem_share_dialog_hint"); color: Qt.rgba(1, 1, 1, 0.7); font.pixelSize: 12 }
        Rectangle {
            width: parent.width
            height: Math.min(260, msg.implicitHeight + 28)
            radius: 10
            color: "#3a383d"
            Flickable {
                anchors.fill: parent
                anchors.margins: 14
                contentHeight: msg.implicitHeight
                clip: true
                TextEdit {
                    id: msg
                    objectName: "shareText"
                    width: parent.width
                    readOnly: true; selectByMouse: true; wrapMode: TextEdit.Wrap
                    text: dlg.shareText
                    color: "white"; font.pixelSize: 13
                }
            }
        }
    }
    footer: Flow {
        spacing: 8
        layoutDirection: Qt.RightToLeft
        padding: 14
        Button {
            objectName: "shareCopy"
            text: "❐ " + qsTr("redeem_copy_share_content")
            highlighted: true
            onClicked: { var t = dlg.shareText; dlg.close(); RedeemTexts.copyShare(t); }
        }
        Button {
            objectName: "shareEmail"
            text: "✉ " + qsTr("redeem_share_by_email")
            onClicked: RedeemTexts.shareByEmail(dlg.subject, dlg.shareText)   // the dialog stays either way
        }
        Button { objectName: "shareCancel"; text: qsTr("redeem_cancel"); flat: true; onClicked: dlg.close() }
    }
}
