import QtQuick
import Brimo.Redeem.Native
import QtQuick.Controls

// The summary banner with the counts by use mode, and the type chips.
Column {
    id: sum
    property var stats: ({})
    property string selectedType
    signal select(string type)
    objectName: "ownedSummary"
    spacing: 12
    bottomPadding: 16
    function fig(k) { var v = stats ? stats[k] : undefined; return (v === undefined || v === null) ? "0" : String(v); }
    readonly property var types: stats && stats.typeCounts ? stats.typeCounts : []

    Rectangle {
        width: parent.width
        height: banner.implicitHeight + 32
        radius: 20
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: "#389bff" }
            GradientStop { position: 1; color: "#7868f6" }
        }
        Column {
            id: banner
            x: 18; y: 16
            width: parent.width - 36
            spacing: 10
            Row {
                spacing: 8
                Glyph { name: "gift"; color: "white"; font.pixelSize: 18 }
                Text { text: qsTr("redeem_owned_summary"); color: "white"; font.pixelSize: 16; font.bold: true }
            }
            Flow {
                width: parent.width
                spacing: 14
                Repeater {
                    model: [["redeem_summary_universal", "universal"], ["redeem_summary_owner_only", "owner_only"],
                            ["redeem_summary_designated", "designated"], ["redeem_summary_share_only", "share_only"],
                            ["redeem_summary_total", "total"]]
                    Text {
                        objectName: "summaryValue_" + modelData[1]
                        textFormat: Text.StyledText
                        text: (AppController.language, qsTr(modelData[0])) + " <b>" + sum.fig(modelData[1]) + "</b>"
                        color: Qt.rgba(1, 1, 1, 0.92); font.pixelSize: 12
                    }
                }
            }
        }
    }
    // The chip row, only when there is at least one type.
    Item {
        id: scroller
        objectName: "ownedChips"
        visible: sum.types.length > 0
        width: parent.width
        height: visible ? 36 : 0
        readonly property bool overflow: chips.implicitWidth - scroller.width > 0.5
        readonly property bool canLeft: flick.contentX > 0.5
        readonly property bool canRight: flick.contentX < flick.contentWidth - flick.width - 0.5
        function scrollBy(d) {
            anim.to = Math.max(0, Math.min(flick.contentWidth - flick.width, flick.contentX + d));
            anim.restart();
        }
        ScrollButton { id: left; visible: scroller.overflow; text: "‹"; enabled: scroller.canLeft; tip: "向左查看更多"; onPressed: scroller.scrollBy(-180) }
        Flickable {
            id: flick
            anchors.left: scroller.overflow ? left.right : parent.left
            anchors.right: scroller.overflow ? right.left : parent.right
            anchors.leftMargin: scroller.overflow ? 4 : 0
            anchors.rightMargin: scroller.overflow ? 4 : 0
            height: parent.height
            contentWidth: chips.implicitWidth
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            NumberAnimation { id: anim; target: flick; property: "contentX"; duration: 220; easing.type: Easing.OutCubic }
            Row {
                id: chips
                spacing: 8
                height: parent.height
                TypeChip { type: ""; count: sum.fig("total"); selected: sum.selectedType === ""; onTapped: sum.select("") }
                Repeater {
                    model: sum.types
                    TypeChip { type: modelData.type; count: modelData.count; selected: sum.selectedType === modelData.type; onTapped: sum.select(modelData.type) }
                }
            }
            // A vertical wheel scrolls the chips sideways; at the row's end the page takes it.
            WheelHandler {
                acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
                onWheel: function(ev) {
                    var d = Math.abs(ev.angleDelta.x) > Math.abs(ev.angleDelta.y) ? -ev.angleDelta.x : -ev.angleDelta.y;
                    if (d === 0) { ev.accepted = false; return; }
                    var target = Math.max(0, Math.min(flick.contentWidth - flick.width, flick.contentX + d));
                    if (Math.abs(target - flick.contentX) < 0.5) { ev.accepted = false; return; }
                    flick.contentX = target;
                    ev.accepted = true;
                }
            }
        }
        ScrollButton { id: right; anchors.right: parent.right; visible: scroller.overflow; text: "›"; enabled: scroller.canRight; tip: "向右查看更多"; onPressed: scroller.scrollBy(180) }
    }

    component ScrollButton: Rectangle {
        id: sb
        property alias text: t.text
        property string tip
        property bool enabled: true
        signal pressed()
        objectName: "chipScroll"
        width: 28; height: 34; radius: 8
        anchors.verticalCenter: parent.verticalCenter
        color: Qt.rgba(1, 1, 1, sb.enabled ? 0.08 : 0.03)
        Text { id: t; anchors.centerIn: parent; color: Qt.rgba(1, 1, 1, sb.enabled ? 0.9 : 0.3); font.pixelSize: 18 }
        ToolTipArea { tip: sb.tip; enabled: sb.enabled; onClicked: sb.pressed() }
    }
    component TypeChip: Rectangle {
        id: chip
        property string type
        property var count
        property bool selected: false
        signal tapped()
        objectName: "typeChip_" + (type.length ? type : "all")
        readonly property color tone: type.length ? RedeemTexts.businessTypeColor(type) : "#389bff"
        height: 32; radius: 16
        width: chipRow.implicitWidth + 22
        color: Qt.rgba(tone.r, tone.g, tone.b, selected ? 0.18 : 0.07)
        border.color: Qt.rgba(tone.r, tone.g, tone.b, selected ? 0.52 : 0.16)
        Behavior on color { ColorAnimation { duration: 150 } }
        Row {
            id: chipRow
            anchors.centerIn: parent
            spacing: 5
            Glyph { name: chip.type.length ? RedeemTexts.businessTypeIcon(chip.type) : "grid"; color: chip.tone; font.pixelSize: 12; anchors.verticalCenter: parent.verticalCenter }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: (AppController.language, chip.type.length ? RedeemTexts.businessTypeText(chip.type) : qsTr("redeem_filter_all"))
                color: chip.tone; font.pixelSize: 12; font.bold: chip.selected
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: chip.count === undefined || chip.count === null ? "0" : String(chip.count)
                color: chip.tone; font.pixelSize: 12; font.bold: true
            }
        }
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: chip.tapped() }
    }
}
