import QtQuick
import QtQuick.Controls
import Brimo
import Brimo.Widgets
import Brimo.Orders.Native

// The order history page: current membership, then the orders as cards,
// fetched page by page as the list's end comes into view.
Rectangle {
    id: page
    objectName: "orderHistoryView"
    property string routeName
    property var routeArgs
    property var routeParams
    property string pageName
    // The route's controller; null once the route has left (the page may still fade out).
    readonly property var ctl: OrderPages.controller()
    readonly property color accent: "#389bff"
    color: "#15171d"
    // Dark buttons: the Basic style's defaults are light.
    palette.button: "#3a383d"
    palette.buttonText: "white"
    palette.windowText: "white"
    palette.highlight: "#389bff"
    palette.highlightedText: "white"
    property bool alive: ctl !== null
    Connections { target: page.ctl; function onClosing() { page.alive = false; } }

    CustomContainer {
        anchors.fill: parent
        anchors.margins: 8
        padding: 10
        Loader {
            anchors.fill: parent
            active: page.alive
            sourceComponent: body
        }
    }

    Component {
        id: body
        Item {
            id: root
            readonly property var c: page.ctl
            // The list rows in a model that grows by appending, so a next page keeps the scroll position.
            ListModel { id: rows }
            property int shownGeneration: -1
            function sync() {
                if (!c) return;
                var n = c.items.length;
                if (c.generation !== shownGeneration || n < rows.count) { rows.clear(); shownGeneration = c.generation; }
                for (var i = rows.count; i < n; ++i) rows.append({ i: i });
            }
            Connections { target: root.c; function onItemsChanged() { root.sync(); } }
            Component.onCompleted: sync()

            // Header: accent bar, title, refresh control.
            Item {
                id: header
                width: parent.width
                height: 34
                Rectangle { width: 4; height: 18; radius: 2; color: page.accent; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    x: 12; anchors.verticalCenter: parent.verticalCenter
                    // Smaller type rather than under the refresh control.
                    width: Math.min(Math.ceil(titleMetrics.advanceWidth) + 1, header.width - 12 - refreshControl.width - 8)
                    fontSizeMode: Text.HorizontalFit; minimumPixelSize: 12
                    text: qsTr("order_history_title")
                    color: "#ffffff"; font.pixelSize: 17; font.bold: true
                    TextMetrics { id: titleMetrics; font.pixelSize: 17; font.bold: true; text: qsTr("order_history_title") }
                }
                Item {
                    objectName: "orderRefresh"
                    id: refreshControl
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: refreshRow.implicitWidth
                    height: 24
                    Row {
                        id: refreshRow
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        BusyIndicator { visible: root.c.refreshing; running: visible; width: 18; height: 18 }
                        Text { visible: !root.c.refreshing; text: "⟳"; color: page.accent; font.pixelSize: 16 }
                        Text { visible: !root.c.refreshing; text: qsTr("order_history_refresh"); color: page.accent; font.pixelSize: 13 }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: if (!root.c.refreshing) root.c.startRefresh()
                    }
                }
            }

            Item {
                id: content
                anchors.top: header.bottom
                anchors.topMargin: 10
                anchors.bottom: parent.bottom
                width: parent.width

                // 1. first load: the placeholder
                Column {
                    objectName: "orderSkeleton"
                    visible: root.c.loading && root.c.items.length === 0
                    width: parent.width
                    spacing: 10
                    SequentialAnimation on opacity {
                        running: root.c.loading
                        loops: Animation.Infinite
                        NumberAnimation { from: 0.48; to: 0.78; duration: 900 }
                        NumberAnimation { from: 0.78; to: 0.48; duration: 900 }
                    }
                    Repeater {
                        model: [68, 165, 165]
                        Rectangle { width: content.width; height: modelData; radius: 16; color: Qt.rgba(1, 1, 1, 0.07) }
                    }
                }

                // 2. first load failed with nothing shown
                Column {
                    objectName: "orderError"
                    visible: !root.c.loading && root.c.errorText.length > 0 && root.c.items.length === 0
                    anchors.centerIn: parent
                    spacing: 12
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "☁̸"; color: "#8f929c"; font.pixelSize: 46 }
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: qsTr("order_history_load_failed"); color: "#d0d3da"; font.pixelSize: 14 }
                    Button {
                        objectName: "orderRetry"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "⟳ " + qsTr("order_history_retry")
                        onClicked: root.c.startLoad()
                    }
                }

                // 3. the list
                ListView {
                    id: list
                    objectName: "orderList"
                    visible: !(root.c.loading && root.c.items.length === 0)
                             && !(root.c.errorText.length > 0 && root.c.items.length === 0)
                    anchors.fill: parent
                    clip: true
                    spacing: 12
                    boundsBehavior: Flickable.DragAndOvershootBounds
                    model: rows
                    header: Column {
                        width: list.width
                        spacing: 0
                        Item {
                            width: parent.width; height: root.c.refreshing ? 34 : 0
                            BusyIndicator { anchors.centerIn: parent; running: root.c.refreshing; visible: running; width: 24; height: 24 }
                        }
                        MembershipCard { width: parent.width; c: root.c; accent: page.accent }
                        Item { width: 1; height: 12 }
                        Column {
                            objectName: "orderEmpty"
                            visible: root.c.items.length === 0
                            width: parent.width
                            topPadding: 86
                            spacing: 12
                            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "☰"; font.pixelSize: 52; color: "#6b7280" }
                            Text { anchors.horizontalCenter: parent.horizontalCenter; text: qsTr("order_history_empty"); color: "#9aa0ab"; font.pixelSize: 14 }
                        }
                    }
                    delegate: OrderCard { width: list.width; c: root.c; item: root.c.items[model.i] || root.c.blankItem(); accent: page.accent }
                    footer: Item {
                        width: list.width
                        visible: root.c.items.length > 0
                        height: !visible ? 0 : root.c.loadMoreFailed ? 56 : root.c.loadingMore ? 48 : 4
                        BusyIndicator { anchors.centerIn: parent; visible: root.c.loadingMore && !root.c.loadMoreFailed; running: visible; width: 24; height: 24 }
                        Button {
                            objectName: "orderLoadMoreRetry"
                            anchors.centerIn: parent
                            visible: root.c.loadMoreFailed
                            flat: true
                            text: "⟳ " + qsTr("order_history_load_more_retry")
                            onClicked: root.c.startRetryLoadMore()
                        }
                    }
                    // Reaching the end fetches the next page (after the frame, never during a build).
                    function maybeMore() {
                        if (!root.c || !root.c.hasMore || root.c.refreshing || root.c.loadingMore || root.c.loadMoreFailed) return;
                        if (count > 0 && contentY + height >= contentHeight + originY - 60) Qt.callLater(root.c.startLoadMore);
                    }
                    onContentYChanged: maybeMore()
                    onContentHeightChanged: maybeMore()
                    onCountChanged: maybeMore()
                    // Pull down past the top: refresh.
                    onDragEnded: if (contentY - originY < -60 && !root.c.refreshing) root.c.startRefresh()
                    Connections {
                        target: root.c
                        function onStateChanged() { list.maybeMore(); }
                    }
                }
            }
        }
    }
}
