import QtQuick

// An editor's header: back link, a short orange bar and the title; the
// right side holds what the page puts there.
Item {
    id: header
    property string title
    property bool showBack: true
    default property alias trailing: rightSlot.data
    signal back()
    height: 44
    width: parent ? parent.width : 400

    Row {
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
        Item {
            objectName: "backLink"
            visible: header.showBack
            width: backRow.implicitWidth
            height: backRow.implicitHeight
            anchors.verticalCenter: parent.verticalCenter
            Row {
                id: backRow
                spacing: 2
                Image {
                    source: "qrc:/qt/qml/Brimo/Network/assets/images/chevron_left.svg"
                    width: 18; height: 18
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: qsTr("general_back")
                    color: "#c9ced8"; font.pixelSize: 13
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: header.back()
            }
        }
        Rectangle { width: 4; height: 16; radius: 2; color: "#ff9f1c"; anchors.verticalCenter: parent.verticalCenter }
        Text {
            objectName: "pageTitle"
            text: header.title
            color: "#e8eaef"; font.pixelSize: 16; font.bold: true
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    Row {
        id: rightSlot
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
    }
}
