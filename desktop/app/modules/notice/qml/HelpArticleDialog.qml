import QtQuick
import QtQuick.Controls

// A help article: title, summary (dimmed) and the content, which the user
// can select and copy.
Popup {
    id: dialog
    property var article: ({})
    function textOf(v) { return v === undefined || v === null ? "" : String(v).trim(); }
    readonly property string titleText: textOf(article.title)
    readonly property string summaryText: textOf(article.summary)
    readonly property string contentText: textOf(article.content)
    function show(a) { article = a; open(); }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    width: Math.min(620, (parent ? parent.width : 620) - 40)
    height: Math.min(600, (parent ? parent.height : 600) - 40, head.height + 1 + scroller.contentHeight)
    padding: 0
    background: Rectangle { color: "#1e2126"; radius: 8; border.color: Qt.rgba(1, 1, 1, 0.08) }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }

    contentItem: Item {
        Item {
            id: head
            width: parent.width
            height: 52
            NoticeIcon { id: icon; name: "help"; size: 20; color: "#65c7a5"; x: 16; anchors.verticalCenter: parent.verticalCenter }
            Text {
                objectName: "helpDialogTitle"
                anchors.left: icon.right
                anchors.leftMargin: 10
                anchors.right: closeButton.left
                anchors.verticalCenter: parent.verticalCenter
                text: dialog.titleText === "" ? "-" : dialog.titleText
                color: "white"
                font.pixelSize: 16
                font.bold: true
                elide: Text.ElideRight
            }
            Item {
                id: closeButton
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                objectName: "helpDialogClose"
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
        Rectangle { id: divider; y: head.height; width: parent.width; height: 1; color: Qt.rgba(1, 1, 1, 0.08) }
        Flickable {
            id: scroller
            y: head.height + 1
            width: parent.width
            height: parent.height - y
            contentHeight: col.implicitHeight + 32
            clip: true
            ScrollBar.vertical: ScrollBar {}
            Column {
                id: col
                x: 18; y: 16
                width: scroller.width - 36
                spacing: 12
                Text {
                    visible: dialog.summaryText !== ""
                    width: parent.width
                    text: dialog.summaryText
                    color: Qt.rgba(1, 1, 1, 0.55)
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
                TextEdit {
                    objectName: "helpDialogContent"
                    width: parent.width
                    text: dialog.contentText
                    readOnly: true
                    selectByMouse: true
                    color: Qt.rgba(1, 1, 1, 0.85)
                    selectionColor: "#389bff"
                    font.pixelSize: 13
                    wrapMode: TextEdit.Wrap
                }
            }
        }
    }
}
