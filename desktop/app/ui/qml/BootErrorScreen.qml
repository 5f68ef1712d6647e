import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Full-window description of a start-up failure; `model` is a BootErrorModel.
Rectangle {
    id: root
    property var model
    color: Theme.splashGround

    readonly property color textColor: Theme.displayText
    readonly property color dimColor: Theme.bodyText

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 64
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(560, root.width - 48)
            x: (root.width - width) / 2
            y: 32
            spacing: 10

            RowLayout {
                spacing: 12
                Layout.fillWidth: true
                Text {
                    text: "\u26A0"
                    color: "#f5a524"
                    font.family: "DejaVu Sans"
                    font.pixelSize: 30
                    Layout.preferredHeight: 36
                    Layout.preferredWidth: 36
                    verticalAlignment: Text.AlignVCenter
                    horizontalAlignment: Text.AlignHCenter
                    Layout.alignment: Qt.AlignVCenter
                }
                Text {
                    text: root.model.titleText
                    color: root.textColor
                    font.pixelSize: 22; font.bold: true
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                }
            }

            Item { height: 6; width: 1 }
            Text { text: root.model.problemLabel; color: root.dimColor; font.pixelSize: 14; font.bold: true }
            Text {
                text: "• " + root.model.problem
                color: "#ff8a80"; font.pixelSize: 16
                wrapMode: Text.Wrap; Layout.fillWidth: true
            }

            Item { height: 4; width: 1 }
            Text { text: root.model.causesLabel; color: root.dimColor; font.pixelSize: 14; font.bold: true }
            Repeater {
                model: root.model.causeLines
                Text { text: modelData; color: root.textColor; font.pixelSize: 14; wrapMode: Text.Wrap; Layout.fillWidth: true }
            }

            Item { height: 4; width: 1 }
            Text { text: root.model.actionsLabel; color: root.dimColor; font.pixelSize: 14; font.bold: true }
            Repeater {
                model: root.model.actionLines
                Text { text: modelData; color: root.textColor; font.pixelSize: 14; wrapMode: Text.Wrap; Layout.fillWidth: true }
            }

            Item { height: 8; width: 1 }
            Button {
                id: exitButton
                objectName: "exitButton"
                Layout.fillWidth: true
                implicitHeight: 42
                onClicked: root.model.exitApp()
                contentItem: Text {
                    text: root.model.exitText
                    color: "white"; font.pixelSize: 15; font.bold: true
                    horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle { radius: 6; color: exitButton.down ? "#b3261e" : "#d93a30" }
            }

            Item { height: 4; width: 1 }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 36
                radius: 4
                color: toggleArea.containsMouse ? "#1f222b" : "transparent"
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 4
                    spacing: 8
                    Text {
                        text: root.model.detailsExpanded ? "▼" : "▶"
                        color: root.dimColor; font.pixelSize: 13
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: root.model.detailsLabel
                        color: root.textColor; font.pixelSize: 14
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                MouseArea {
                    id: toggleArea
                    objectName: "detailsToggle"
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: root.model.toggleDetails()
                }
            }

            Rectangle {
                visible: root.model.detailsExpanded
                Layout.fillWidth: true
                implicitHeight: details.implicitHeight + 20
                color: Theme.background; radius: 4
                border.color: Theme.divider
                TextEdit {
                    id: details
                    x: 10; y: 10
                    width: parent.width - 20
                    text: root.model.detailsText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    color: "#c9d1d9"
                    font.family: "DejaVu Sans Mono"
                    font.pixelSize: 12
                }
            }
            Button {
                id: copyButton
                visible: root.model.detailsExpanded
                objectName: "copyButton"
                implicitHeight: 34
                onClicked: root.model.copyDetails()
                contentItem: Text {
                    text: root.model.copyText
                    color: root.textColor; font.pixelSize: 13
                    horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle { radius: 4; color: copyButton.down ? "#2c3040" : "#252834"; border.color: "#3a3f4e" }
            }
        }
    }
}
