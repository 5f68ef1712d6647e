import QtQuick
import QtQuick.Controls

// The detail dialog of a notice: title, close mark, scrolling content and,
// for a notice with a link, "Got it" and the link button. It neither reads
// nor acknowledges the notice.
Popup {
    id: dialog
    property var notice: ({})
    readonly property string titleText: (Notice.locale, Notice.title(notice))
    readonly property string link: notice && notice.action_url !== undefined && notice.action_url !== null ? String(notice.action_url) : ""
    function show(n) { notice = n; open(); }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    width: Math.min(460, (parent ? parent.width : 460) - 40)
    padding: 0
    background: Rectangle { color: "#1e2126"; radius: 10; border.color: Qt.rgba(1, 1, 1, 0.08) }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }

    contentItem: Column {
        width: dialog.width
        Item {
            width: parent.width
            height: 52
            Text {
                objectName: "detailTitle"
                x: 18
                width: parent.width - 70
                anchors.verticalCenter: parent.verticalCenter
                text: dialog.titleText === "" ? "\u2014" : dialog.titleText
                color: "white"
                font.pixelSize: 16
                font.bold: true
                elide: Text.ElideRight
            }
            Item {
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                objectName: "detailClose"
                width: 32; height: 32
                NoticeIcon { anchors.centerIn: parent; name: "close"; size: 16; color: Qt.rgba(1, 1, 1, closeArea.containsMouse ? 0.95 : 0.7) }
                MouseArea {
                    id: closeArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: dialog.close()
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: Qt.rgba(1, 1, 1, 0.08) }
        Flickable {
            id: scroller
            width: parent.width
            height: Math.min(360, body.implicitHeight + 32)
            contentHeight: body.implicitHeight + 32
            clip: true
            ScrollBar.vertical: ScrollBar {}
            Text {
                id: body
                objectName: "detailContent"
                x: 18; y: 16
                width: scroller.width - 36
                text: (Notice.locale, Notice.content(dialog.notice))
                color: Qt.rgba(1, 1, 1, 0.82)
                font.pixelSize: 13
                lineHeight: 1.5
                wrapMode: Text.Wrap
            }
        }
        Rectangle { visible: dialog.link !== ""; width: parent.width; height: 1; color: Qt.rgba(1, 1, 1, 0.08) }
        Item {
            visible: dialog.link !== ""
            width: parent.width
            height: visible ? 52 : 0
            Row {
                anchors.right: parent.right
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Button {
                    objectName: "detailGotIt"
                    flat: true
                    text: qsTr("notify_action_ack")
                    contentItem: Text { text: parent.text; color: Qt.rgba(1, 1, 1, 0.7); font.pixelSize: 14; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                    onClicked: dialog.close()
                }
                Button {
                    objectName: "detailLink"
                    flat: true
                    contentItem: Row {
                        spacing: 6
                        Text { text: qsTr(Notice.actionLabelKey(dialog.link)); color: "#42a5f5"; font.pixelSize: 14; anchors.verticalCenter: parent.verticalCenter }
                        NoticeIcon { name: Notice.isInternal(dialog.link) ? "arrow" : "external"; size: 15; color: "#42a5f5"; anchors.verticalCenter: parent.verticalCenter }
                    }
                    onClicked: {
                        var l = dialog.link;
                        dialog.close();
                        Notice.openLink(l);
                    }
                }
            }
        }
    }
}
