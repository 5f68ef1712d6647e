import QtQuick
import QtQuick.Controls

// The help tab: search field, category chips and the matching articles.
Item {
    id: help
    property var articles: []
    property string searchText: ""
    property string selectedCategory: ""
    signal openArticle(var article)

    readonly property var chips: Notice.helpChips(articles)
    readonly property string category: Notice.effectiveCategory(articles, selectedCategory)
    readonly property var shown: Notice.filterHelp(articles, category, searchText)

    NoticeEmpty {
        objectName: "helpEmpty"
        anchors.fill: parent
        visible: help.articles.length === 0
        icon: "help"
        textKey: "notify_help_empty"
    }

    Column {
        visible: help.articles.length > 0
        anchors.fill: parent
        spacing: 6

        Rectangle {
            width: parent.width
            height: 38
            radius: 6
            color: Qt.rgba(1, 1, 1, 0.06)
            border.color: field.activeFocus ? "#389bff" : Qt.rgba(1, 1, 1, 0.12)
            NoticeIcon { id: searchIcon; name: "search"; size: 18; color: Qt.rgba(1, 1, 1, 0.5); x: 10; anchors.verticalCenter: parent.verticalCenter }
            TextField {
                id: field
                objectName: "helpSearch"
                anchors.left: searchIcon.right
                anchors.right: clear.left
                anchors.verticalCenter: parent.verticalCenter
                placeholderText: qsTr("notify_help_search")
                placeholderTextColor: Qt.rgba(1, 1, 1, 0.38)
                color: "white"
                background: null
                font.pixelSize: 13
                onTextChanged: help.searchText = text
            }
            ToolButton {
                id: clear
                objectName: "helpClear"
                visible: field.text.length > 0
                width: visible ? 32 : 0
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                ToolTip.visible: hovered
                ToolTip.text: qsTr("notify_help_clear")
                contentItem: NoticeIcon { name: "close"; size: 14; color: Qt.rgba(1, 1, 1, 0.6) }
                background: null
                onClicked: { field.text = ""; help.searchText = ""; }
            }
        }

        ListView {
            id: chipRow
            objectName: "helpChips"
            width: parent.width
            height: 50
            orientation: ListView.Horizontal
            spacing: 7
            clip: true
            model: [""].concat(help.chips)
            delegate: Rectangle {
                readonly property bool selected: modelData === help.category
                objectName: "chip_" + (modelData === "" ? "all" : modelData)
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                height: 30
                width: chipText.implicitWidth + 24
                radius: 15
                color: selected ? Qt.rgba(0.30, 0.69, 0.31, 0.22) : Qt.rgba(1, 1, 1, 0.06)
                border.color: selected ? "#4caf50" : Qt.rgba(1, 1, 1, 0.12)
                Text {
                    id: chipText
                    anchors.centerIn: parent
                    text: modelData === "" ? qsTr("notify_help_all") : (Notice.locale, Notice.categoryLabel(modelData))
                    color: parent.selected ? "#81c784" : Qt.rgba(1, 1, 1, 0.75)
                    font.pixelSize: 13
                    font.weight: parent.selected ? Font.DemiBold : Font.Normal
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: help.selectedCategory = modelData
                }
            }
            // A mouse wheel scrolls the row sideways.
            WheelHandler {
                onWheel: function(event) { chipRow.flick(event.angleDelta.y * 8, 0); }
            }
        }

        Item {
            width: parent.width
            height: parent.height - 38 - 50 - 12
            ListView {
                id: list
                objectName: "helpResults"
                anchors.fill: parent
                clip: true
                spacing: 8
                model: help.shown
                delegate: HelpItem {
                    width: list.width
                    article: modelData
                    onTapped: help.openArticle(modelData)
                }
            }
            NoticeEmpty {
                objectName: "helpNoResults"
                anchors.fill: parent
                visible: help.shown.length === 0
                icon: "searchOff"
                textKey: "notify_help_no_results"
            }
        }
    }
}
