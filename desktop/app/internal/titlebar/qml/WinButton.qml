import QtQuick

// A 46 x 40 window button: its mark in white in the middle, the hover colour
// behind it while the pointer is over it, its action on a tap.
Item {
    id: root
    property color hoverColor: "grey"
    property bool enabledButton: true
    property bool hovering: false
    default property alias mark: markHolder.data
    signal tapped()
    width: 46
    height: 40
    Rectangle {
        anchors.fill: parent
        color: root.enabledButton && root.hovering ? root.hoverColor : "transparent"
    }
    Item {
        id: markHolder
        width: 16; height: 16
        anchors.centerIn: parent
        opacity: root.enabledButton ? 1.0 : 0.5
    }
    MouseArea {
        anchors.fill: parent
        enabled: root.enabledButton
        hoverEnabled: true
        onEntered: root.hovering = true
        onExited: root.hovering = false
        onClicked: root.tapped()
    }
}
