import QtQuick

// Shown in place of a page that failed to build; fixed, not translated.
Rectangle {
    color: Theme.splashGround
    Text {
        anchors.centerIn: parent
        width: parent.width - 40
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        objectName: "pageErrorText"
        text: "頁面暫時無法顯示，請切換頁面或重新打開軟件。"
        color: Theme.bodyText
        font.pixelSize: 15
    }
}
