import QtQuick
import Brimo.Orders.Native

// One order: status tile, product and time, status badge and amount,
// membership and duration, payment method and order number, arrival notice.
Rectangle {
    id: card
    property var c
    property var item
    property color accent
    property bool hovered: hover.containsMouse
    objectName: "orderCard"
    readonly property color statusColor: c.statusColorOf(item.status)
    function tint(col, a) { return Qt.rgba(col.r, col.g, col.b, a); }
    readonly property string lang: AppController.language
    height: col.implicitHeight + 28
    radius: 16
    color: hovered ? Qt.rgba(1, 1, 1, 0.085) : Qt.rgba(1, 1, 1, 0.05)
    border.color: hovered ? Qt.rgba(0.22, 0.61, 1, 0.55) : Qt.rgba(1, 1, 1, 0.07)
    Behavior on color { ColorAnimation { duration: 130 } }
    Behavior on border.color { ColorAnimation { duration: 130 } }
    MouseArea { id: hover; anchors.fill: parent; hoverEnabled: true; acceptedButtons: Qt.NoButton }

    Column {
        id: col
        x: 14; y: 14
        width: parent.width - 28
        spacing: 12
        // top row
        Item {
            width: parent.width
            height: Math.max(40, productColumn.implicitHeight, right.implicitHeight)
            Rectangle {
                id: tile
                width: 36; height: 36; radius: 10
                anchors.verticalCenter: parent.verticalCenter
                color: card.tint(card.statusColor, 0.14)
                Text {
                    anchors.centerIn: parent
                    text: ({ check_circle: "✓", error: "!", currency_exchange: "⇄", schedule: "◷" })[card.c.statusIconOf(card.item.status)]
                    color: card.statusColor; font.pixelSize: 18; font.bold: true
                }
            }
            Column {
                id: productColumn
                anchors.left: tile.right; anchors.leftMargin: 10
                anchors.right: right.left; anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3
                Text {
                    objectName: "orderProduct"
                    width: parent.width
                    text: (card.lang, card.item.productName.length > 0 ? card.item.productName : qsTr("order_history_unknown_product"))
                    color: "white"; font.pixelSize: 14; font.bold: true; elide: Text.ElideRight
                }
                Text {
                    objectName: "orderTime"
                    visible: card.item.orderTime > 0
                    width: parent.width
                    wrapMode: Text.WordWrap
                    text: card.c.formatTime(card.item.orderTime)
                    color: "#8d93a1"; font.pixelSize: 11
                }
            }
            Column {
                id: right
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Rectangle {
                    objectName: "orderStatusBadge"
                    anchors.right: parent.right
                    height: 22; radius: 11
                    width: badgeRow.implicitWidth + 16
                    color: card.tint(card.statusColor, 0.14)
                    Row {
                        id: badgeRow
                        anchors.centerIn: parent
                        spacing: 5
                        Rectangle { width: 6; height: 6; radius: 3; color: card.statusColor; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            objectName: "orderStatusText"
                            text: (card.lang, card.c.statusText(card.item))
                            color: card.statusColor; font.pixelSize: 11; font.bold: true
                        }
                    }
                }
                Text {
                    objectName: "orderAmount"
                    anchors.right: parent.right
                    text: card.c.amountOf(card.item)
                    color: "white"; font.pixelSize: 13; font.bold: true
                }
            }
        }
        // metrics strip
        Rectangle {
            width: parent.width; height: Math.max(54, Math.max(typeMetric.implicitHeight, durationMetric.implicitHeight) + 20); radius: 12
            color: Qt.rgba(1, 1, 1, 0.04)
            Row {
                anchors.fill: parent
                Metric { id: typeMetric; objectName: "orderTypeMetric"; width: (parent.width - 1) / 2; height: parent.height; icon: "♛"; accent: card.accent
                         label: (card.lang, qsTr("order_history_membership_type"))
                         value: (card.lang, card.item.membershipName.length > 0 ? card.item.membershipName : qsTr("order_history_unknown")) }
                Rectangle { width: 1; height: 30; color: Qt.rgba(1, 1, 1, 0.10); anchors.verticalCenter: parent.verticalCenter }
                Metric { id: durationMetric; width: (parent.width - 1) / 2; height: parent.height; icon: "◷"; accent: card.accent
                         label: (card.lang, qsTr("order_history_duration"))
                         value: (card.lang, card.c.durationOf(card.item)) }
            }
        }
        // payment method and order number: side by side when both fit whole,
        // else one above the other
        Flow {
            id: metaRow
            width: parent.width
            spacing: 14
            readonly property bool stacked: card.item.orderNo.length > 0
                && (payLine.need > (width - 14) / 2 || noLine.need > (width - 14) / 2)
            MetaLine {
                id: payLine
                width: card.item.orderNo.length > 0 && !metaRow.stacked ? (parent.width - 14) / 2 : parent.width
                icon: "▣"; label: (card.lang, qsTr("order_history_payment_method"))
                value: (card.lang, card.c.paymentText(card.item))
            }
            MetaLine {
                id: noLine
                objectName: "orderNoLine"
                visible: card.item.orderNo.length > 0
                width: metaRow.stacked ? parent.width : (parent.width - 14) / 2
                icon: "#"; label: (card.lang, qsTr("order_history_order_no"))
                value: card.item.orderNo
                copyable: true
                onTapped: card.c.copyOrderNo(card.item.orderNo)
            }
        }
        // arrival notice of a fresh paid order
        ArrivalNotice { id: arrival; orderTime: String(card.item.status).toLowerCase() === "paid" ? card.item.orderTime : 0 }
        Rectangle {
            objectName: "orderArrivalNotice"
            visible: arrival.shown
            width: parent.width
            height: visible ? Math.max(34, noticeText.implicitHeight + 16) : 0
            radius: 10
            color: card.tint(card.accent, 0.12)
            Row {
                anchors.verticalCenter: parent.verticalCenter
                x: 12; spacing: 8
                Text { id: noticeGlyph; text: "◷"; color: card.accent; font.pixelSize: 14 }
                Text {
                    id: noticeText
                    objectName: "orderArrivalText"
                    width: col.width - 24 - noticeGlyph.width - 8
                    text: (card.lang, qsTr("order_history_arrival_notice"))
                    color: card.accent; font.pixelSize: 12; wrapMode: Text.WordWrap
                }
            }
        }
    }
}
