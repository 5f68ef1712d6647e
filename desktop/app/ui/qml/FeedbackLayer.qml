import QtQuick
import QtQuick.Controls

// Busy overlay, toasts, snackbars and confirmation dialogs of every page.
Item {
    id: layer

    Rectangle {
        anchors.centerIn: parent
        visible: Feedback.busy
        width: Math.max(140, busyLabel.implicitWidth + 40)
        height: 110
        radius: 10
        color: "#cc000000"
        BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; y: 14; running: Feedback.busy }
        Text {
            id: busyLabel
            anchors.horizontalCenter: parent.horizontalCenter
            y: 76
            text: Feedback.busyText
            color: "white"; font.pixelSize: 13
        }
    }

    Rectangle {
        id: toast
        objectName: "toast"
        property string kind
        property alias text: toastText.text
        anchors.centerIn: parent
        visible: false
        width: Math.min(layer.width - 40, toastText.implicitWidth + 70)
        height: 48
        radius: 8
        color: Theme.surface
        Text {
            id: toastIcon
            x: 16; anchors.verticalCenter: parent.verticalCenter
            text: toast.kind === "success" ? "✔" : toast.kind === "error" ? "✖" : "ℹ"
            color: toast.kind === "success" ? "#4caf50" : toast.kind === "error" ? "#ef5350" : "#64b5f6"
            font.pixelSize: 18
        }
        Text {
            id: toastText
            x: 44; width: parent.width - 56
            anchors.verticalCenter: parent.verticalCenter
            color: "white"; font.pixelSize: 14; elide: Text.ElideRight
        }
        ClockTimer { id: toastTimer; interval: 2000; onTriggered: toast.visible = false }
    }

    // The page area when the home page reports one, else the window.
    readonly property rect area: Feedback.pageArea.width > 0 ? Feedback.pageArea : Qt.rect(0, 0, layer.width, layer.height)

    Rectangle {
        id: snack
        objectName: "snackbar"
        property alias title: snackTitle.text
        property alias text: snackText.text
        property bool atTop: false
        // Top snackbars wait their turn: [title, text, ms] each, at most 8.
        property var queue: []
        x: layer.area.x + (layer.area.width - width) / 2
        y: atTop ? layer.area.y + 16 : layer.area.y + layer.area.height - height - 24
        visible: false
        width: Math.min(layer.area.width - 40, 520)
        height: snackColumn.implicitHeight + 20
        radius: 6
        color: Theme.surface
        Column {
            id: snackColumn
            x: 14; y: 10; width: parent.width - 28
            Text { id: snackTitle; visible: text.length > 0; color: "white"; font.bold: true; font.pixelSize: 14 }
            Text { id: snackText; color: "#e0e0e0"; font.pixelSize: 13; wrapMode: Text.Wrap; width: parent.width }
        }
        ClockTimer { id: snackTimer; interval: 2000; onTriggered: snack.next() }
        function show(title, text, ms, top) {
            snack.atTop = top; snack.title = title; snack.text = text; snack.visible = true;
            snackTimer.interval = ms > 0 ? ms : 2000; snackTimer.restart();
        }
        function next() {
            if (queue.length > 0) {
                var n = queue[0];
                queue = queue.slice(1);
                show(n[0], n[1], n[2], true);
            } else {
                visible = false;
            }
        }
    }

    component DialogTextButton: Button {
        id: dlgButton
        property bool accent: false
        flat: true
        contentItem: Text {
            text: dlgButton.text
            color: dlgButton.accent ? Theme.accent : Theme.bodyText
            font.pixelSize: 14; font.bold: true
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            implicitHeight: 36
            color: dlgButton.down ? Theme.card : (dlgButton.hovered ? Qt.rgba(1, 1, 1, 0.05) : "transparent")
            radius: 4
        }
    }

    Dialog {
        id: confirmDialog
        property int requestId: 0
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.NoAutoClose
        width: Math.min(layer.width - 40, 420)
        property alias message: confirmText.text
        // The dark theme: surface, white title, body text at 70 %.
        background: Rectangle { color: Theme.surface; radius: 6; border.color: Theme.divider }
        header: Text {
            text: confirmDialog.title
            visible: text.length > 0
            color: Theme.displayText; font.pixelSize: 16; font.bold: true
            wrapMode: Text.Wrap
            leftPadding: confirmDialog.leftPadding; rightPadding: confirmDialog.rightPadding; topPadding: 18
        }
        contentItem: Text { id: confirmText; wrapMode: Text.Wrap; color: Theme.bodyText; font.pixelSize: 14 }
        footer: DialogButtonBox {
            background: Item {}
            // Buttons declared here take no delegate: each carries the theme itself.
            DialogTextButton {
                objectName: "confirmCancel"
                text: qsTr("general_cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            DialogTextButton {
                objectName: "confirmOk"
                text: qsTr("general_confirm")
                accent: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: Feedback.answer(requestId, true)
        onRejected: Feedback.answer(requestId, false)
    }

    Connections {
        target: Feedback
        function onToast(kind, text) {
            toast.kind = kind; toast.text = text; toast.visible = true; toastTimer.restart();
        }
        function onSnackbar(title, text) {
            if (text.length === 0) return;
            snack.queue = [];
            snack.show(title, text, 2000, false);
        }
        function onSnackbarTimed(title, text, ms) {
            if (text.length === 0) return;
            snack.queue = [];
            snack.show(title, text, ms, false);
        }
        function onSnackbarTop(title, text, ms) {
            if (text.length === 0) return;
            if (snack.visible && snack.atTop) {
                if (snack.queue.length < 8) snack.queue = snack.queue.concat([[title, text, ms]]);
            } else {
                snack.show(title, text, ms, true);
            }
        }
        function onSnackbarHidden() { snackTimer.stop(); snack.queue = []; snack.visible = false; }
        function onConfirmRequested(id, title, text) {
            confirmDialog.requestId = id; confirmDialog.title = title; confirmDialog.message = text; confirmDialog.open();
        }
    }

    // Dialogs with buttons of their own (the connect flow's upgrade, rights
    // and error dialogs); several can wait, the newest on top.
    Component {
        id: choiceDialog
        Dialog {
            id: dlg
            property int requestId: 0
            property var buttons: []
            property var keepOpen: []
            property alias message: dlgText.text
            parent: layer
            anchors.centerIn: parent
            modal: true
            closePolicy: Popup.NoAutoClose
            width: Math.min(layer.width - 40, 420)
            leftPadding: 20
            rightPadding: 20
            background: Rectangle { color: Theme.surface; radius: 6; border.color: Theme.divider }
            header: Text {
                text: dlg.title
                visible: text.length > 0
                color: Theme.displayText; font.pixelSize: 16; font.bold: true
                wrapMode: Text.Wrap
                leftPadding: 20; rightPadding: 20; topPadding: 18
            }
            contentItem: Text { id: dlgText; wrapMode: Text.Wrap; color: Theme.bodyText; font.pixelSize: 14 }
            footer: Row {
                layoutDirection: Qt.RightToLeft
                spacing: 4
                padding: 10
                Repeater {
                    model: dlg.buttons
                    delegate: Button {
                        id: choice
                        objectName: "dialogButton" + index
                        flat: true
                        text: modelData
                        contentItem: Text {
                            text: choice.text
                            color: index === 0 ? Theme.accent : Theme.bodyText
                            font.pixelSize: 14; font.bold: true
                        }
                        background: Rectangle { color: choice.down ? Theme.card : "transparent"; radius: 4 }
                        onClicked: {
                            Feedback.choose(dlg.requestId, index)
                            if (dlg.keepOpen.indexOf(index) < 0) dlg.close()
                        }
                    }
                }
            }
            onClosed: destroy()
        }
    }

    Rectangle {
        id: bottomToast
        property alias text: bottomToastText.text
        x: layer.area.x + (layer.area.width - width) / 2
        y: layer.area.y + layer.area.height - height - 40
        visible: false
        width: Math.min(layer.area.width - 40, bottomToastText.implicitWidth + 40)
        height: 44
        radius: 8
        color: Theme.surface
        Text {
            id: bottomToastText
            anchors.centerIn: parent
            width: Math.min(implicitWidth, layer.area.width - 80)
            color: "white"; font.pixelSize: 14; elide: Text.ElideRight
        }
        MouseArea { anchors.fill: parent; onClicked: bottomToast.visible = false }
        ClockTimer { id: bottomToastTimer; onTriggered: bottomToast.visible = false }
    }

    Connections {
        target: Feedback
        function onDialogRequested(id, title, text, buttons, keepOpen) {
            const d = choiceDialog.createObject(layer, {requestId: id, title: title, message: text,
                                                        buttons: buttons, keepOpen: keepOpen});
            d.open();
        }
        function onBottomToast(text, ms) {
            bottomToast.text = text; bottomToast.visible = true;
            bottomToastTimer.interval = ms; bottomToastTimer.restart();
        }
    }
}
