import QtQuick

// The store page "/market": a placeholder; nothing on it reacts to input.
ScrollPage {
    objectName: "marketView"
    PageTitle { text: qsTr("selector_store") }
    Item { width: 1; height: 60 }
    Column {
        width: parent.width
        spacing: 14
        Icon { anchors.horizontalCenter: parent.horizontalCenter; name: "heart_broken"; size: 96; opacity: 0.8 }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: qsTr("general_non"); color: "#8d93a1"; font.pixelSize: 16 }
    }
}
