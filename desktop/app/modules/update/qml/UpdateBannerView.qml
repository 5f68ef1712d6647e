import QtQuick
import QtQuick.Controls
import Brimo.Notice

// The update banner centred over the bottom edge of the node list: the new
// version's page, or its installer (download, progress, install, retry).
Item {
    id: root
    objectName: "updateBanner"
    readonly property string mode: UpdateBanner.mode
    readonly property string status: UpdateBanner.status
    readonly property bool downloadMode: mode === "download"
    readonly property color fill: !downloadMode ? "#389bff"
                                  : (status === "completed" || status === "launching") ? "#2e9d5b"
                                  : status === "error" ? "#d84343" : "#389bff"
    visible: mode !== ""
    width: row.width
    height: 40

    Component.onCompleted: UpdateBanner.evaluate()
    Connections {
        target: typeof VpnController !== "undefined" ? VpnController : null
        ignoreUnknownSignals: true
        function onVersionDataChanged() { UpdateBanner.evaluate(); }
    }
    Connections {
        target: UpdateBanner
        function onFeedback(text) { toast.show(text); }
    }

    Row {
        id: row
        spacing: 8
        height: parent.height

        Rectangle {
            id: pill
            objectName: "updateButton"
            height: 40
            width: Math.max(150, content.implicitWidth + 36)
            radius: 20
            color: root.fill
            opacity: area.pressed ? 0.85 : 1
            Row {
                id: content
                anchors.centerIn: parent
                spacing: 8
                visible: root.status !== "downloading"
                NoticeIcon {
                    visible: root.status !== "launching"
                    anchors.verticalCenter: parent.verticalCenter
                    size: 18
                    color: "white"
                    name: !root.downloadMode || root.status === "" ? "rocket"
                          : root.status === "completed" ? "install" : "refresh"
                }
                BusyIndicator {
                    visible: root.status === "launching"
                    running: visible
                    width: 18; height: 18
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "updateLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    color: "white"
                    font.pixelSize: 14
                    font.bold: true
                    text: !root.downloadMode || root.status === "" ? qsTr("home_up_1")
                          : root.status === "completed" ? qsTr("home_up_3")
                          : root.status === "launching" ? qsTr("home_up_6")
                          : root.status === "error" ? qsTr("home_up_2") : ""
                }
            }
            Column {
                visible: root.status === "downloading"
                anchors.centerIn: parent
                width: pill.width - 36
                spacing: 5
                Text {
                    objectName: "updateLabel"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    color: "white"
                    font.pixelSize: 13
                    font.bold: true
                    text: UpdateBanner.progressText !== "" ? UpdateBanner.progressText : qsTr("home_up_4")
                }
                ProgressBar {
                    objectName: "updateProgress"
                    width: parent.width
                    height: 3
                    from: 0; to: 1
                    value: UpdateBanner.progress
                    indeterminate: UpdateBanner.progress <= 0
                }
            }
            MouseArea {
                id: area
                anchors.fill: parent
                cursorShape: root.status === "downloading" || root.status === "launching" ? Qt.ArrowCursor : Qt.PointingHandCursor
                onClicked: UpdateBanner.press()
            }
        }

        // The web-page button beside every state but the first.
        Rectangle {
            objectName: "updateWebButton"
            visible: root.downloadMode && root.status !== ""
            width: 32; height: 32
            radius: 16
            anchors.verticalCenter: parent.verticalCenter
            color: Qt.rgba(1, 1, 1, webArea.containsMouse ? 0.22 : 0.14)
            NoticeIcon { anchors.centerIn: parent; name: "globe"; size: 16; color: "white" }
            ToolTip.visible: webArea.containsMouse
            ToolTip.text: qsTr("home_up_5")
            MouseArea {
                id: webArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: UpdateBanner.openPage()
            }
        }
    }

    // A floating message at the bottom of the window for 3 s.
    Popup {
        id: toast
        objectName: "updateFeedback"
        property string text
        function show(t) { text = t; open(); hideTimer.restart(); }
        parent: Overlay.overlay
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height - 72 : 0
        closePolicy: Popup.NoAutoClose
        padding: 12
        background: Rectangle { radius: 6; color: "#323842"; border.color: Qt.rgba(1, 1, 1, 0.1) }
        contentItem: Text {
            text: toast.text
            color: "white"
            font.pixelSize: 13
            wrapMode: Text.Wrap
            width: Math.min(implicitWidth, 460)
        }
        Timer { id: hideTimer; interval: 3000; onTriggered: toast.close() }
    }
}
