import QtQuick

// One help article of the help list.
Rectangle {
    id: item
    property var article: ({})
    property bool hovered: false
    signal tapped()
    readonly property string titleText: String(article.title === undefined || article.title === null ? "" : article.title).trim()
    readonly property string summaryText: String(article.summary === undefined || article.summary === null ? "" : article.summary).trim()

    width: parent ? parent.width : 300
    height: Math.max(48, texts.implicitHeight + 20)
    radius: 8
    color: hovered ? Qt.rgba(1, 1, 1, 0.10) : Qt.rgba(1, 1, 1, 0.05)
    Behavior on color { ColorAnimation { duration: 120 } }

    NoticeIcon { id: helpIcon; name: "help"; size: 20; color: "#65c7a5"; x: 12; anchors.verticalCenter: parent.verticalCenter }
    Column {
        id: texts
        anchors.left: helpIcon.right
        anchors.leftMargin: 10
        anchors.right: chevron.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3
        Text {
            objectName: "helpTitle"
            width: parent.width
            text: item.titleText === "" ? "-" : item.titleText
            color: "white"
            font.pixelSize: 14
            font.weight: Font.DemiBold
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Text {
            visible: item.summaryText !== ""
            width: parent.width
            text: item.summaryText
            color: Qt.rgba(1, 1, 1, 0.55)
            font.pixelSize: 12
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
    }
    NoticeIcon { id: chevron; name: "chevron"; size: 16; color: Qt.rgba(1, 1, 1, 0.4); anchors.right: parent.right; anchors.rightMargin: 10; anchors.verticalCenter: parent.verticalCenter }
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onEntered: item.hovered = true
        onExited: item.hovered = false
        onClicked: item.tapped()
    }
}
