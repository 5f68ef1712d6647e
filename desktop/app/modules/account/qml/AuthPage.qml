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
                Item {
                    width: parent.width
                    height: Math.max(noteRow.implicitHeight, linkButton.implicitHeight)
                    Row {
                        id: noteRow
                        spacing: 6
                        width: parent.width - linkButton.width - 8
                        anchors.verticalCenter: parent.verticalCenter
                        Text { id: mark; text: "✔"; color: "#4caf50"; font.pixelSize: 12 }
                        Text {
                            width: parent.width - mark.width - 6
                            text: page.note
                            color: "#8d93a1"; font.pixelSize: 12
                            wrapMode: Text.Wrap
                        }
                    }
                    Text {
                        id: linkButton
                        objectName: page.linkObjectName
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.linkText
                        color: "#389bff"; font.pixelSize: 13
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
