import QtQuick
import Brimo.Redeem.Native
import QtQuick.Controls

// The codes the user has redeemed, newest first as the service sends them.
Item {
    id: tab
    property var c
    objectName: "historyTab"
    ListModel { id: rows }
    property int shownGeneration: -1
    function sync() {
        var n = c.history.length;
        if (c.historyGeneration !== shownGeneration || n < rows.count) { rows.clear(); shownGeneration = c.historyGeneration; }
        for (var i = rows.count; i < n; ++i) rows.append({ i: i });
    }
    Connections { target: tab.c; function onHistoryChanged() { tab.sync(); } }
    Component.onCompleted: sync()

    RedeemSkeleton { anchors.fill: parent; visible: tab.c.loading && tab.c.history.length === 0 }
    StateViews {
        anchors.fill: parent
        kind: "error"
        visible: !(tab.c.loading && tab.c.history.length === 0) && tab.c.loadError.length > 0 && tab.c.history.length === 0
        onRetry: tab.c.startLoadAll()
    }
    ListView {
        id: list
        objectName: "historyList"
        anchors.fill: parent
        anchors.leftMargin: 4; anchors.rightMargin: 4
        topMargin: 16; bottomMargin: 32
        visible: !(tab.c.loading && tab.c.history.length === 0) && !(tab.c.loadError.length > 0 && tab.c.history.length === 0)
        clip: true
        boundsBehavior: Flickable.DragAndOvershootBounds
        model: rows
        header: Column {
            width: list.width
            Item { width: parent.width; height: tab.c.refreshing ? 34 : 0
                   BusyIndicator { anchors.centerIn: parent; running: tab.c.refreshing; visible: running; width: 24; height: 24 } }
            StateViews {
                visible: tab.c.history.length === 0
                height: visible ? implicitHeight : 0
                kind: "empty"; icon: "history"; message: qsTr("redeem_history_empty")
            }
        }
        delegate: HistoryCard { width: list.width; entry: tab.c.history[model.i] || RedeemTexts.blankHistory() }
        footer: Item {
            width: list.width
            visible: tab.c.history.length > 0
            height: !visible ? 0 : tab.c.historyMoreFailed ? 64 : tab.c.loadingMoreHistory ? 56 : 6
            BusyIndicator { anchors.centerIn: parent; visible: tab.c.loadingMoreHistory && !tab.c.historyMoreFailed; running: visible; width: 24; height: 24 }
            StateViews { anchors.centerIn: parent; visible: tab.c.historyMoreFailed; kind: "loadMoreRetry"; onRetry: tab.c.startRetryMoreHistory() }
        }
        function maybeMore() {
            if (tab.c.history.length === 0 || !tab.c.historyHasMore || tab.c.loadingMoreHistory || tab.c.historyMoreFailed) return;
            if (contentY + height >= contentHeight + originY - 60) Qt.callLater(tab.c.startLoadMoreHistory);
        }
        onContentYChanged: maybeMore()
        onContentHeightChanged: maybeMore()
        onDragEnded: if (contentY - originY < -60 - topMargin && !tab.c.refreshing) tab.c.startRefreshAll()
        Connections { target: tab.c; function onFlagsChanged() { list.maybeMore(); } }
    }
}
