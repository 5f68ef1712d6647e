import QtQuick
import Brimo.Redeem.Native
import QtQuick.Controls

// The codes the user owns: summary and type chips, then one card per code.
Item {
    id: tab
    property var c
    objectName: "ownedCodesTab"

    ListModel { id: rows }
    property int shownGeneration: -1
    function sync() {
        var n = c.ownedCodes.length;
        if (c.ownedGeneration !== shownGeneration || n < rows.count) { rows.clear(); shownGeneration = c.ownedGeneration; }
        for (var i = rows.count; i < n; ++i) rows.append({ i: i });
    }
    Connections { target: tab.c; function onOwnedChanged() { tab.sync(); } }
    Component.onCompleted: sync()
    readonly property bool showCards: !c.ownedFilterLoading && !c.ownedFilterFailed && c.ownedCodes.length > 0

    RedeemSkeleton { anchors.fill: parent; visible: tab.c.loading && tab.c.ownedCodes.length === 0 }
    StateViews {
        anchors.fill: parent
        kind: "error"
        visible: !(tab.c.loading && tab.c.ownedCodes.length === 0) && tab.c.loadError.length > 0 && tab.c.ownedCodes.length === 0
        onRetry: tab.c.startLoadAll()
    }
    ListView {
        id: list
        objectName: "ownedList"
        anchors.fill: parent
        anchors.leftMargin: 4; anchors.rightMargin: 4
        topMargin: 16; bottomMargin: 32
        visible: !(tab.c.loading && tab.c.ownedCodes.length === 0) && !(tab.c.loadError.length > 0 && tab.c.ownedCodes.length === 0)
        clip: true
        boundsBehavior: Flickable.DragAndOvershootBounds
        model: tab.showCards ? rows : null
        header: Column {
            width: list.width
            Item { width: parent.width; height: tab.c.refreshing ? 34 : 0
                   BusyIndicator { anchors.centerIn: parent; running: tab.c.refreshing; visible: running; width: 24; height: 24 } }
            OwnedSummary {
                width: parent.width
                stats: tab.c.ownedStats
                selectedType: tab.c.ownedType
                onSelect: function(type) { tab.c.startSelectOwnedType(type); }
            }
            OwnedFilterSkeleton { visible: tab.c.ownedFilterLoading; width: parent.width }
            StateViews {
                visible: !tab.c.ownedFilterLoading && tab.c.ownedFilterFailed
                height: visible ? implicitHeight : 0
                kind: "inlineRetry"; message: qsTr("redeem_center_load_failed")
                onRetry: tab.c.startRetryOwnedFilter()
            }
            StateViews {
                visible: !tab.c.ownedFilterLoading && !tab.c.ownedFilterFailed && tab.c.ownedCodes.length === 0
                height: visible ? implicitHeight : 0
                kind: "empty"; icon: "card_off"; message: qsTr("redeem_owned_empty")
            }
        }
        delegate: OwnedCodeCard {
            width: list.width
            code: tab.c.ownedCodes[model.i] || RedeemTexts.blankCode()
            onUse: function(text) { tab.c.startUseOwnedCode(text); }
            onShowUses: usesSheet.openFor(tab.c.ownedCodes[model.i])
            onShare: shareDialog.openFor(tab.c.ownedCodes[model.i])
        }
        footer: Item {
            width: list.width
            visible: tab.showCards
            height: !visible ? 0 : tab.c.ownedMoreFailed ? 64 : tab.c.loadingMoreOwned ? 56 : 6
            BusyIndicator { anchors.centerIn: parent; visible: tab.c.loadingMoreOwned && !tab.c.ownedMoreFailed; running: visible; width: 24; height: 24 }
            StateViews { anchors.centerIn: parent; visible: tab.c.ownedMoreFailed; kind: "loadMoreRetry"; onRetry: tab.c.startRetryMoreOwned() }
        }
        function maybeMore() {
            if (!tab.showCards || !tab.c.ownedHasMore || tab.c.loadingMoreOwned || tab.c.ownedMoreFailed) return;
            if (contentY + height >= contentHeight + originY - 60) Qt.callLater(tab.c.startLoadMoreOwned);
        }
        onContentYChanged: maybeMore()
        onContentHeightChanged: maybeMore()
        onDragEnded: if (contentY - originY < -60 - topMargin && !tab.c.refreshing) tab.c.startRefreshAll()
        Connections { target: tab.c; function onFlagsChanged() { list.maybeMore(); } }
    }
    UsesSheet { id: usesSheet; c: tab.c }
    ShareDialog { id: shareDialog }

    component OwnedFilterSkeleton: Column {
        objectName: "ownedFilterSkeleton"
        spacing: 12
        opacity: 0.56 + 0.25 * pv.v
        QtObject { id: pv; property real v: 0 }
        SequentialAnimation {
            running: parent.visible
            loops: Animation.Infinite
            NumberAnimation { target: pv; property: "v"; from: 0; to: 1; duration: 850 }
            NumberAnimation { target: pv; property: "v"; from: 1; to: 0; duration: 850 }
        }
        Repeater {
            model: 2
            Rectangle {
                width: parent.width; height: 250; radius: 19
                color: Qt.rgba(1, 1, 1, 0.065)
                readonly property color block: Qt.rgba(1, 1, 1, 0.075)
                Rectangle { x: 16; y: 16; width: 43; height: 43; radius: 13; color: parent.block }
                Rectangle { x: 71; y: 18; width: 145; height: 15; radius: 6; color: parent.block }
                Rectangle { x: 71; y: 42; width: 100; height: 10; radius: 5; color: parent.block }
                Rectangle { x: parent.width - 74; y: 18; width: 58; height: 25; radius: 12; color: parent.block }
                Rectangle { x: 16; y: 74; width: parent.width - 32; height: 62; radius: 12; color: parent.block }
                Rectangle { x: 16; y: 148; width: parent.width - 32; height: 54; radius: 12; color: parent.block }
                Rectangle { x: 16; y: 223; width: 95; height: 11; radius: 5; color: parent.block }
                Rectangle { x: parent.width - 86; y: 223; width: 70; height: 11; radius: 5; color: parent.block }
            }
        }
    }
}
