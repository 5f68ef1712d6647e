import QtQuick
import QtQuick.Controls

// A single-line field whose label sits inside it while it is empty and
// never floats above the text. Enter does not submit.
TextField {
    id: field
    property string label
    property bool masked: false
    implicitHeight: 46
    color: "#e8eaef"
    font.pixelSize: 14
    leftPadding: 14
    rightPadding: 14
    selectByMouse: true
    echoMode: masked ? TextInput.Password : TextInput.Normal
    passwordCharacter: "•"
    // A label wider than a narrow card's field wraps onto two smaller lines
    // instead of being cut.
    TextMetrics { id: labelMetrics; font: field.font; text: field.label }
    readonly property bool labelWraps: labelMetrics.advanceWidth > width - leftPadding - rightPadding
    placeholderText: labelWraps ? "" : label
    Text {
        objectName: "fieldLabel"
        visible: field.labelWraps && field.length === 0 && !field.preeditText
        x: field.leftPadding
        width: field.width - field.leftPadding - field.rightPadding
        anchors.verticalCenter: parent.verticalCenter
        text: field.label
        color: field.placeholderTextColor
        font.pixelSize: 12
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
    }
    placeholderTextColor: "#7c8391"
    background: Rectangle {
        radius: 8
        color: "#1b1f27"
        border.width: 1
        border.color: field.activeFocus ? "#389bff" : "#323846"
    }
}
