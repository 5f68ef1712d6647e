import QtQuick
import Brimo.Redeem.Native
import QtQuick.Controls
import Brimo

// Type a code, paste it, preview it, confirm it.
Flickable {
    id: tab
    property var c
    objectName: "redeemTab"
    contentHeight: col.height + 24
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    function pasteCode() {
        var t = String(RedeemTexts.clipboardText()).trim();
        if (t.length === 0) return;
        field.text = t;
        field.cursorPosition = t.length;
        tab.c.clearPreviewIfCodeChanged(t);
    }
    function confirmRedeem(preview) {
        confirm.preview = preview;
        confirm.open();
    }

    Column {
        id: col
        width: tab.width
        spacing: 16
        // the code form
        Rectangle {
            objectName: "redeemForm"
            width: parent.width
            height: form.implicitHeight + 44
            radius: 22
            color: Theme.dark ? Qt.rgba(1, 1, 1, 0.05) : "#ffffff"
            border.color: Qt.rgba(1, 1, 1, 0.07)
            Column {
                id: form
                x: 22; y: 22
                width: parent.width - 44
                spacing: 10
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 54; height: 54; radius: 16
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: "#389bff" }
                        GradientStop { position: 1; color: "#7868f6" }
                    }
                    Glyph { anchors.centerIn: parent; name: "gift"; font.pixelSize: 26; color: "white" }
                }
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: qsTr("redeem_input_title"); color: "white"; font.pixelSize: 18; font.bold: true }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
                    text: qsTr("redeem_input_subtitle"); color: Qt.rgba(1, 1, 1, 0.6); font.pixelSize: 12
                }
                Item { width: 1; height: 4 }
                TextField {
                    id: field
                    objectName: "redeemCodeField"
                    width: parent.width
                    height: 46
                    leftPadding: 38; rightPadding: 40
                    placeholderText: qsTr("redeem_code_placeholder")
                    placeholderTextColor: Qt.rgba(1, 1, 1, 0.35)
                    // Smaller type where the hint would not fit whole.
                    TextMetrics { id: hintMetrics; font.pixelSize: 15; text: field.placeholderText }
                    readonly property real room: width - leftPadding - rightPadding - 2
                    color: "white"
                    font.pixelSize: Math.max(10, Math.min(15, Math.floor(15 * room / Math.max(1, hintMetrics.advanceWidth))))
                    maximumLength: 100
                    inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    text: tab.c.codeText
                    background: Rectangle { radius: 14; color: Qt.rgba(1, 1, 1, 0.06); border.color: field.activeFocus ? "#389bff" : Qt.rgba(1, 1, 1, 0.10) }
                    onTextEdited: tab.c.clearPreviewIfCodeChanged(text)
                    onAccepted: tab.c.startPreview()
                    Glyph { x: 12; anchors.verticalCenter: parent.verticalCenter; name: "key"; font.pixelSize: 14; color: Qt.rgba(1, 1, 1, 0.5) }
                    Item {
                        objectName: "redeemPaste"
                        anchors.right: parent.right; anchors.rightMargin: 6
                        anchors.verticalCenter: parent.verticalCenter
                        width: 30; height: 30
                        Glyph { anchors.centerIn: parent; name: "paste"; font.pixelSize: 15; color: "#389bff" }
                        ToolTipArea { tip: qsTr("redeem_paste"); onClicked: tab.pasteCode() }
                    }
                    Connections {
                        target: tab.c
                        function onCodeTextChanged() {
                            if (field.text !== tab.c.codeText) { field.text = tab.c.codeText; field.cursorPosition = field.text.length; }
                        }
                    }
                }
                Button {
                    id: previewButton
                    objectName: "redeemPreviewButton"
                    width: parent.width
                    height: 48
                    enabled: !tab.c.previewing && !tab.c.redeeming
                    onClicked: tab.c.startPreview()
                    background: Rectangle { radius: 14; color: previewButton.enabled ? "#389bff" : Qt.rgba(0.22, 0.61, 1, 0.35) }
                    contentItem: Item {
                        Row {
                            anchors.centerIn: parent
                            spacing: 8
                            BusyIndicator { visible: tab.c.previewing; running: visible; width: 18; height: 18; anchors.verticalCenter: parent.verticalCenter }
                            Glyph { visible: !tab.c.previewing; name: "search"; color: "white"; font.pixelSize: 14; anchors.verticalCenter: parent.verticalCenter }
                            Text {
                                objectName: "redeemPreviewLabel"
                                anchors.verticalCenter: parent.verticalCenter
                                text: tab.c.previewing ? qsTr("redeem_checking") : qsTr("redeem_preview_button")
                                color: "white"; font.pixelSize: 15; font.bold: true
                                fontSizeMode: Text.HorizontalFit; minimumPixelSize: 9
                                width: Math.min(implicitWidth, previewButton.width - 70)
                            }
                        }
                    }
                }
            }
        }
        // tips, or the preview card
        Rectangle {
            objectName: "redeemTips"
            visible: tab.c.preview === undefined || tab.c.preview === null
            width: parent.width
            height: tips.implicitHeight + 36
            radius: 18
            color: Theme.dark ? Qt.rgba(0.22, 0.61, 1, 0.08) : Qt.rgba(0.22, 0.61, 1, 0.05)
            Column {
                id: tips
                x: 18; y: 18
                width: parent.width - 36
                spacing: 13
                TipLine { icon: "visibility"; text: qsTr("redeem_tip_preview") }
                TipLine { icon: "verified_user"; text: qsTr("redeem_tip_secure") }
                TipLine { icon: "sync"; text: qsTr("redeem_tip_sync") }
            }
        }
        PreviewCard {
            visible: !(tab.c.preview === undefined || tab.c.preview === null)
            width: parent.width
            preview: tab.c.preview ? tab.c.preview : null
            redeeming: tab.c.redeeming
            onConfirmRequested: tab.confirmRedeem(tab.c.preview)
        }
    }

    component TipLine: Row {
        property string icon
        property alias text: tipText.text
        width: parent.width
        spacing: 10
        Glyph { name: icon; color: "#389bff"; font.pixelSize: 18; width: 20 }
        Text { id: tipText; width: parent.width - 30; wrapMode: Text.Wrap; color: Qt.rgba(1, 1, 1, 0.78); font.pixelSize: 13 }
    }

    Dialog {
        id: confirm
        objectName: "redeemConfirmDialog"
        property var preview: null
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        // Dark buttons: the Basic style's defaults are light.
        palette.button: "#3a383d"
        palette.buttonText: "white"
        palette.windowText: "white"
        palette.highlight: "#389bff"
        palette.highlightedText: "white"
        width: Math.min(440, (parent ? parent.width : 440) - 40)
        title: qsTr("redeem_confirm_title")
        background: Rectangle { color: Theme.surface; radius: 10; border.color: Theme.divider }
        header: Text {
            text: confirm.title
            color: "white"; font.pixelSize: 16; font.bold: true
            leftPadding: 20; rightPadding: 20; topPadding: 18
        }
        contentItem: Text {
            objectName: "redeemConfirmDialogText"
            wrapMode: Text.Wrap
            color: Qt.rgba(1, 1, 1, 0.78); font.pixelSize: 14
            text: confirm.preview ? RedeemTexts.tp("redeem_confirm_message", {
                      membership: confirm.preview.reward.groupName,
                      duration: RedeemTexts.rewardDuration(confirm.preview.reward) }) : ""
        }
        footer: Row {
            layoutDirection: Qt.RightToLeft
            spacing: 10
            rightPadding: 16; bottomPadding: 14
            Button { objectName: "redeemConfirmOk"; text: qsTr("redeem_confirm"); highlighted: true; onClicked: confirm.accept() }
            Button { objectName: "redeemConfirmCancel"; text: qsTr("redeem_cancel"); flat: true; onClicked: confirm.reject() }
        }
        onAccepted: tab.c.startRedeem()
    }
}
