import QtQuick
import Brimo.Redeem.Native
import QtQuick.Controls

// The bottom sheet of an owned code's uses, loaded page by page by its own state.
Popup {
    id: sheet
    property var c
    property var state: null   // OwnedCodeUses, made at each open
    objectName: "usesSheet"
    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(720, parent ? parent.width : 720)
    height: (parent ? parent.height : 600) * 0.78
    x: ((parent ? parent.width : width) - width) / 2
    y: (parent ? parent.height : height) - height
    padding: 0
    function openFor(code) {
        if (state) state.destroy();
        state = c.openUses(code);
        open();
    }
    onClosed: { if (state) { state.destroy(); state = null; } }

    ListModel { id: rows }
    property int shownGeneration: -1
    function sync() {
        if (!state) { rows.clear(); return; }
        var n = state.uses.length;
        if (state.generation !== shownGeneration || n < rows.count) { rows.clear(); shownGeneration = state.generation; }
        for (var i = rows.count; i < n; ++i) rows.append({ i: i });
    }
    Connections { target: sheet.state; function onChanged() { sheet.sync(); list.maybeMore(); } }
    onStateChanged: { shownGeneration = -1; sync(); }

    background: Rectangle {
        color: "#1b191f"
        radius: 24
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 24; color: parent.color }
    }
    contentItem: Item {
        objectName: "usesSheetContent"
        clip: true
        Rectangle { y: 10; anchors.horizontalCenter: parent.horizontalCenter; width: 38; height: 4; radius: 20; color: Qt.rgba(1, 1, 1, 0.18) }
        // drag down to close
        DragHandler {
            target: null
            yAxis.enabled: true; xAxis.enabled: false
            onActiveChanged: if (!active && translation.y > 80) sheet.close()
        }
        Column {
            id: head
            y: 24
            x: 20
            width: parent.width - 40
            spacing: 10
            Item {
                width: parent.width
                height: titles.implicitHeight
                Column {
                    id: titles
                    width: parent.width - 40
                    spacing: 3
                    Text {
                        width: parent.width; wrapMode: Text.Wrap
                        text: qsTr("redeem_usage_details_title"); color: "white"; font.pixelSize: 17; font.weight: Font.ExtraBold
                    }
                    Text {
                        objectName: "usesSummary"
                        width: parent.width; wrapMode: Text.Wrap
                        text: sheet.state ? RedeemTexts.tp("redeem_usage_details_summary",
                                  { used: String(sheet.state.loading ? sheet.state.code.usedCount : sheet.state.usedCount),
                                    max: String(sheet.state.loading ? sheet.state.code.maxUses : sheet.state.maxUses) }) : ""
                        color: Qt.rgba(1, 1, 1, 0.6); font.pixelSize: 12
                    }
                }
                Item {
                    anchors.right: parent.right
                    width: 30; height: 30
                    Glyph { anchors.centerIn: parent; name: "close"; color: Qt.rgba(1, 1, 1, 0.8) }
                    ToolTipArea { objectName: "usesClose"; tip: "Close"; onClicked: sheet.close() }
                }
            }
            Rectangle {
                width: parent.width; height: 40; radius: 12
                color: Qt.rgba(1, 1, 1, 0.05)
                TextEdit {
                    x: 14; anchors.verticalCenter: parent.verticalCenter
                    readOnly: true; selectByMouse: true
                    text: sheet.state ? sheet.state.code.code : ""
                    color: "white"; font.pixelSize: 14; font.bold: true; font.letterSpacing: 0.7
                }
                Item {
                    anchors.right: parent.right; anchors.rightMargin: 8; anchors.verticalCenter: parent.verticalCenter
                    width: 28; height: 28
                    Glyph { anchors.centerIn: parent; name: "copy"; color: Qt.rgba(1, 1, 1, 0.7); font.pixelSize: 14 }
                    ToolTipArea { tip: qsTr("redeem_copy_code"); onClicked: RedeemTexts.copy(sheet.state.code.code) }
                }
            }
        }
        Rectangle { id: divider; anchors.top: head.bottom; anchors.topMargin: 12; width: parent.width; height: 1; color: Qt.rgba(1, 1, 1, 0.07) }
        Item {
            id: content
            anchors.top: divider.bottom
            anchors.bottom: parent.bottom
            width: parent.width
            Column {
                objectName: "usesLoading"
                visible: sheet.state !== null && sheet.state.loading
                x: 20; y: 20; width: parent.width - 40
                spacing: 10
                Repeater { model: 4; Rectangle { width: parent.width; height: 68; radius: 14; color: Qt.rgba(1, 1, 1, 0.055) } }
            }
            StateViews {
                visible: sheet.state !== null && !sheet.state.loading && sheet.state.error.length > 0
                kind: "inlineRetry"; message: sheet.state ? sheet.state.error : ""
                onRetry: sheet.state.load(true)
            }
            StateViews {
                visible: sheet.state !== null && !sheet.state.loading && sheet.state.error.length === 0 && sheet.state.uses.length === 0
                kind: "empty"; icon: "person_search"; message: qsTr("redeem_usage_details_empty")
            }
            ListView {
                id: list
                objectName: "usesList"
                visible: sheet.state !== null && !sheet.state.loading && sheet.state.error.length === 0 && sheet.state.uses.length > 0
                anchors.fill: parent
                anchors.leftMargin: 20; anchors.rightMargin: 20
                topMargin: 16; bottomMargin: 28
                clip: true
                model: rows
                delegate: UseTile { width: list.width; use: (sheet.state ? sheet.state.uses[model.i] : null) || RedeemTexts.blankUse() }
                footer: Item {
                    width: list.width
                    height: sheet.state && sheet.state.moreFailed ? 64 : sheet.state && sheet.state.loadingMore ? 56 : 4
                    BusyIndicator { anchors.centerIn: parent; visible: sheet.state && sheet.state.loadingMore; running: visible; width: 24; height: 24 }
                    StateViews { anchors.centerIn: parent; visible: sheet.state && sheet.state.moreFailed; kind: "loadMoreRetry"; onRetry: sheet.state.load(false) }
                }
                function maybeMore() {
                    var s = sheet.state;
                    if (!s || !s.hasMore || s.loadingMore || s.moreFailed || count === 0) return;
                    if (contentY + height >= contentHeight + originY - 60) Qt.callLater(function() { if (sheet.state) sheet.state.load(false); });
                }
                onContentYChanged: maybeMore()
                onContentHeightChanged: maybeMore()
            }
        }
    }

    component UseTile: Item {
        id: tile
        property var use
        objectName: "useTile"
        readonly property color who: use.isSelf ? "#389bff" : "#7868f6"
        readonly property var r: use.ownerReward
        readonly property bool granted: r.shareRewardEligible && r.seconds > 0
        height: box.height + 10
        Rectangle {
            id: box
            width: parent.width
            height: inner.implicitHeight + 26
            radius: 14
            color: Qt.rgba(1, 1, 1, 0.04)
            border.color: Qt.rgba(1, 1, 1, 0.06)
            Column {
                id: inner
                x: 14; y: 13
                width: parent.width - 28
                // The sequence stays beside the name; a name too long for the
                // rest of the line wraps rather than being cut.
                Item {
                    width: parent.width; height: Math.max(38, whoCol.implicitHeight)
                    Rectangle {
                        id: av
                        width: 38; height: 38; radius: 12
                        color: Qt.rgba(tile.who.r, tile.who.g, tile.who.b, 0.12)
                        Glyph { anchors.centerIn: parent; name: "person"; color: tile.who; opacity: tile.use.isSelf ? 1 : 0.7 }
                    }
                    Column {
                        id: whoCol
                        anchors.left: av.right; anchors.leftMargin: 10
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Text {
                            objectName: "useWho"
                            width: parent.width - seq.width - 8
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            text: tile.use.isSelf ? qsTr("redeem_usage_account_self")
                                : (tile.use.accountMasked.length > 0 ? tile.use.accountMasked : qsTr("redeem_usage_account_hidden"))
                            color: "white"; font.pixelSize: 13; font.bold: true
                        }
                        Text { text: RedeemTexts.formatTime(tile.use.createdAt); color: Qt.rgba(1, 1, 1, 0.5); font.pixelSize: 11 }
                    }
                    Text {
                        id: seq
                        anchors.right: parent.right; y: whoCol.y + 1
                        text: RedeemTexts.tp("redeem_usage_sequence", { sequence: String(tile.use.sequence) })
                        color: Qt.rgba(1, 1, 1, 0.48); font.pixelSize: 11; font.weight: Font.DemiBold
                    }
                }
                Item { visible: tile.r.shareRewardEnabled; width: 1; height: visible ? 10 : 0 }
                Rectangle {
                    objectName: "ownerRewardResult"
                    visible: tile.r.shareRewardEnabled
                    readonly property color tone: tile.granted ? "#35b77a" : "#e8913a"
                    width: parent.width
                    height: visible ? resText.implicitHeight + 14 : 0
                    radius: 10
                    color: Qt.rgba(tone.r, tone.g, tone.b, 0.09)
                    Row {
                        x: 10; y: 7; spacing: 6
                        Glyph { name: tile.granted ? "gift" : "info"; color: parent.parent.tone; font.pixelSize: 11 }
                        Text {
                            id: resText
                            width: tile.width - 28 - 20 - 24
                            wrapMode: Text.Wrap
                            color: parent.parent.tone; font.pixelSize: 11; font.weight: Font.DemiBold
                            text: tile.granted
                                  ? RedeemTexts.tp("redeem_owner_reward_granted", { membership: tile.r.groupName, duration: RedeemTexts.ownerRewardDuration(tile.r) })
                                  : tile.r.relatedActivation ? qsTr("redeem_owner_reward_skipped_related") : qsTr("redeem_owner_reward_not_granted")
                        }
                    }
                }
            }
        }
    }
}
