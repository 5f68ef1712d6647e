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
    placeholderText: label
    placeholderTextColor: "#7c8391"
    background: Rectangle {
        radius: 8
        color: "#1b1f27"
        border.width: 1
        border.color: field.activeFocus ? "#389bff" : "#323846"
    }
}
