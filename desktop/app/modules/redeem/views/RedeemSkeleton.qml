import QtQuick

// The first-load placeholder of the lists: two blocks pulsing 0.52 to 0.80.
Flickable {
    id: sk
    objectName: "redeemSkeleton"
    contentHeight: col.height
    clip: true
    Column {
        id: col
        width: sk.width
        spacing: 18
        opacity: 0.52 + 0.28 * pulse.v
        QtObject { id: pulse; property real v: 0 }
        SequentialAnimation {
            running: sk.visible
            loops: Animation.Infinite
            NumberAnimation { target: pulse; property: "v"; from: 0; to: 1; duration: 900 }
            NumberAnimation { target: pulse; property: "v"; from: 1; to: 0; duration: 900 }
        }
        Rectangle { width: parent.width; height: 260; radius: 20; color: Qt.rgba(1, 1, 1, 0.07) }
        Rectangle { width: parent.width; height: 170; radius: 20; color: Qt.rgba(1, 1, 1, 0.07) }
    }
}
