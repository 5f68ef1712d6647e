import QtQuick

// "Caption: value ›" opening a picker; no hover or press colour.
Row {
    id: sel
    property string caption
    property string value
    property int maxWidth: 90
    signal tapped()
    spacing: 4
    Text { text: sel.caption; color: "#8d93a1"; font.pixelSize: 10; anchors.verticalCenter: parent.verticalCenter }
    Text {
        objectName: "selectorValue"
        width: Math.min(implicitWidth, sel.maxWidth)
        text: sel.value
        color: "#e8eaef"; font.pixelSize: 10
        elide: Text.ElideRight
        anchors.verticalCenter: parent.verticalCenter
    }
    Text { text: "›"; color: "#8d93a1"; font.pixelSize: 13; anchors.verticalCenter: parent.verticalCenter }
    TapHandler { onTapped: sel.tapped(); cursorShape: Qt.PointingHandCursor }
}
