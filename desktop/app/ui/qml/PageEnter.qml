import QtQuick

// A tab page's entry: over 220 ms it fades in while rising 10 px into place.
Item {
    id: wrapper
    property Item page
    property real value: 0
    onPageChanged: if (page) { page.parent = wrapper; page.anchors.fill = wrapper; }
    Component.onDestruction: if (page) page.destroy()
    opacity: value
    transform: Translate { y: (1 - wrapper.value) * 10 }
    NumberAnimation on value { from: 0; to: 1; duration: 220; easing.type: Easing.OutCubic; running: true }
}
