import QtQuick
import QtQuick.Controls
import Brimo.Widgets

// The frame of the sign-in and registration pages: a diagonal gradient
// panel, the bordered box, the logo, the form, and the note row with the
// link to the other page.
Rectangle {
    id: page
    property string routeName
    property var routeArgs
    property var routeParams
    property string pageName
    property string note
    property string linkText
    property string linkObjectName
    default property alias form: formColumn.data
    signal linkTapped()
    color: "#15171d"
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0.0; color: "#1b2433" }
        GradientStop { position: 1.0; color: "#141820" }
    }
    Flickable {
        anchors.fill: parent
        contentHeight: Math.max(height, box.height + 40)
        clip: true
        CustomContainer {
            id: box
            width: Math.min(page.width - 48, 420)
            height: content.implicitHeight + 56
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(20, (page.height - height) / 2)
            color: "#1a1e26"
            Column {
                id: content
                x: 26; y: 26
                width: box.width - 56
                spacing: 16
                Image {
                    anchors.horizontalCenter: parent.horizontalCenter
                    source: "qrc:/qt/qml/Brimo/Account/assets/images/l1x.png"
                    width: 137; height: 40
                    fillMode: Image.PreserveAspectFit
                }
                Column {
                    id: formColumn
                    width: parent.width
                    spacing: 14
                }
                // The note, then the link; the link goes under the note when
                // both do not fit on one line. Words are never split.
                Item {
                    id: noteLine
                    objectName: "authNoteRow"
                    width: parent.width
                    readonly property real gap: 8
                    readonly property real linkWidth: Math.min(linkMetrics.advanceWidth + 1, width)
                    readonly property bool stacked: mark.width + 6 + noteMetrics.advanceWidth + gap + linkWidth > width
                    height: stacked ? noteRow.height + 6 + linkButton.height
                                    : Math.max(noteRow.height, linkButton.height)
                    TextMetrics { id: noteMetrics; font: noteText.font; text: page.note }
                    TextMetrics { id: linkMetrics; font: linkButton.font; text: page.linkText }
                    Row {
                        id: noteRow
                        spacing: 6
                        width: noteLine.stacked ? parent.width : parent.width - noteLine.linkWidth - noteLine.gap
                        y: noteLine.stacked ? 0 : (parent.height - height) / 2
                        Text { id: mark; text: "✔"; color: "#4caf50"; font.pixelSize: 12 }
                        Text {
                            id: noteText
                            objectName: "authNote"
                            width: parent.width - mark.width - 6
                            text: page.note
                            color: "#8d93a1"; font.pixelSize: 12
                            wrapMode: Text.WordWrap
                        }
                    }
                    Text {
                        id: linkButton
                        objectName: page.linkObjectName
                        anchors.right: parent.right
                        width: noteLine.linkWidth
                        y: noteLine.stacked ? noteRow.height + 6 : (parent.height - height) / 2
                        horizontalAlignment: Text.AlignRight
                        text: page.linkText
                        color: "#389bff"; font.pixelSize: 13
                        wrapMode: Text.WordWrap
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: page.linkTapped()
                        }
                    }
                }
            }
        }
    }
}
