import QtQuick
import QtQuick.Controls

// The state views the redeem lists share: "empty", "error", "loadMoreRetry", "inlineRetry".
Item {
    id: sv
    property string kind: "empty"
    property string icon: "card_off"
    property string message
    signal retry()
    objectName: "state_" + kind
    // Dark buttons: the Basic style's defaults are light.
    palette.button: "#3a383d"
    palette.buttonText: "white"
    palette.windowText: "white"
    palette.highlight: "#389bff"
    palette.highlightedText: "white"
    width: parent ? parent.width : 300
    implicitHeight: kind === "empty" ? 110 + col.implicitHeight
                  : kind === "inlineRetry" ? 75 + col.implicitHeight
                  : kind === "loadMoreRetry" ? 14 + 36 + 14 : col.implicitHeight
    height: implicitHeight
    Column {
        id: col
        visible: sv.kind !== "loadMoreRetry"
        width: parent.width
        y: sv.kind === "empty" ? 110 : sv.kind === "inlineRetry" ? 75 : 0
        anchors.verticalCenter: sv.kind === "error" ? parent.verticalCenter : undefined
        spacing: 12
        Glyph {
            anchors.horizontalCenter: parent.horizontalCenter
            name: sv.kind === "empty" ? sv.icon : "cloud_off"
            color: Qt.rgba(1, 1, 1, 0.38)
            font.pixelSize: sv.kind === "empty" ? 55 : sv.kind === "error" ? 50 : 44
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: sv.kind === "error" ? qsTr("redeem_center_load_failed") : sv.message
            color: Qt.rgba(1, 1, 1, 0.7); font.pixelSize: 14
        }
        Button {
            objectName: "stateRetry"
            visible: sv.kind !== "empty"
            anchors.horizontalCenter: parent.horizontalCenter
            text: (sv.kind === "inlineRetry" ? "⟳ " : "") + qsTr("redeem_retry")
            highlighted: true
            onClicked: sv.retry()
        }
    }
    Button {
        objectName: "loadMoreRetry"
        visible: sv.kind === "loadMoreRetry"
        anchors.centerIn: parent
        flat: true
        text: "⟳ " + qsTr("redeem_load_more_retry")
        onClicked: sv.retry()
    }
}
