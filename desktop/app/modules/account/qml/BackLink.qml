import QtQuick

// "‹ Back" at the top of a child page; returns to the previous page.
Item {
    id: link
    property string suffix
    signal tapped()
    implicitWidth: row.implicitWidth
    implicitHeight: 28
    Row {
        id: row
        spacing: 4
        anchors.verticalCenter: parent.verticalCenter
        Text { text: "‹"; color: "#389bff"; font.pixelSize: 22; anchors.verticalCenter: parent.verticalCenter }
        Text {
            text: qsTr("general_back") + link.suffix
            color: "#389bff"; font.pixelSize: 14
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: link.tapped() }
}
