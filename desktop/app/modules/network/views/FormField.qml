import QtQuick
import QtQuick.Controls

// A labelled text field of the editors: one line or several (showing up to
// `lines`), with a hint, an optional length limit and counter, read-only or
// disabled states, and a tap signal for fields that copy on tap.
Column {
    id: field
    property string label
    property string hint
    property string text
    property bool multiline: false
    property int lines: 3
    property int maxLength: -1
    property bool showCount: false
    property bool readOnly: false
    property bool fieldEnabled: true
    property bool numeric: false
    property color textColor: "#e8eaef"
    signal edited(string value)
    signal tapped()
    spacing: 4
    width: parent ? parent.width : 300

    Text {
        text: field.label
        color: "#aab1bd"; font.pixelSize: 12
        visible: text.length > 0
    }
    // An empty one-line field whose hint is wider than it shows the hint
    // wrapped, as a list field does, and is as high as the hint.
    TextMetrics { id: hintMetrics; font: single.font; text: field.hint }
    readonly property bool hintWraps: !multiline && single.length === 0 && !single.preeditText
                                      && hintMetrics.advanceWidth > single.width - single.leftPadding - single.rightPadding
    Rectangle {
        width: parent.width
        // A list field grows with its lines up to `lines`; empty, it is as
        // high as its hint, which wraps and shows whole.
        height: !field.multiline ? (field.hintWraps ? Math.max(18, Math.ceil(hint.contentHeight)) + 16 : 34)
              : area.length > 0 ? Math.min(field.lines, Math.max(1, area.lineCount)) * 18 + 16
              : Math.max(18, Math.ceil(hint.contentHeight)) + 16
        radius: 5
        color: field.fieldEnabled && !field.readOnly ? "#1e222b" : "#181b22"
        border.width: 1
        border.color: (single.activeFocus || area.activeFocus) ? "#389bff" : "#2c313b"

        TextField {
            id: single
            objectName: "input"
            visible: !field.multiline
            anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top
            height: 34
            text: field.text
            placeholderText: field.hintWraps ? "" : field.hint
            placeholderTextColor: "#5f6673"
            color: field.textColor
            font.pixelSize: 13
            readOnly: field.readOnly
            enabled: field.fieldEnabled
            maximumLength: field.maxLength > 0 ? field.maxLength : 32767
            inputMethodHints: field.numeric ? Qt.ImhDigitsOnly : Qt.ImhNone
            validator: field.numeric ? digits : null
            rightPadding: field.showCount ? 44 : 8
            background: Item {}
            onTextEdited: field.edited(text)
            RegularExpressionValidator { id: digits; regularExpression: /[0-9]{0,5}/ }
        }
        Text {
            visible: field.showCount && !field.multiline
            anchors.right: parent.right; anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: single.text.length + "/" + field.maxLength
            color: "#6b7280"; font.pixelSize: 11
        }
        ScrollView {
            visible: field.multiline
            anchors.fill: parent
            // The text wraps at the field's width, which does not follow the text.
            contentWidth: availableWidth
            TextArea {
                id: area
                objectName: "inputArea"
                text: field.text
                color: field.textColor
                font.pixelSize: 13
                wrapMode: TextEdit.Wrap
                readOnly: field.readOnly
                enabled: field.fieldEnabled
                background: Item {}
                onTextChanged: if (activeFocus) field.edited(text)
            }
        }
        Text {
            id: hint
            objectName: "hintText"
            visible: field.multiline ? area.length === 0 && !area.preeditText : field.hintWraps
            x: field.multiline ? area.leftPadding : single.leftPadding
            y: field.multiline ? area.topPadding : 8
            width: parent.width - x - (field.multiline ? area.rightPadding : single.rightPadding)
            text: field.hint
            color: "#5f6673"
            font: field.multiline ? area.font : single.font
            wrapMode: Text.Wrap
        }
        // Disabled fields get no clicks of their own: this one tells the page.
        MouseArea {
            anchors.fill: parent
            visible: !field.fieldEnabled
            onClicked: field.tapped()
        }
    }
}
