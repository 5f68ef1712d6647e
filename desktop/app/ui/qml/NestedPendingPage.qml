import QtQuick

// A page of the home shell whose screen comes in a later update: its title
// and a short note, on the dark page background.
Rectangle {
    property string routeName
    property var routeArgs
    property var routeParams
    property string pageName
    color: "#15171d"
    readonly property var titles: ({
        "/login": "login_form_save", "/register": "login_route_reg", "/settings": "selector_setting",
        "/network": "selector_network", "/redeem": "redeem_center_title", "/order_history": "order_history_title",
        "/notify_center": "notify_center", "/userinfo": "selector_userinfo"
    })
    function titleFor(route) {
        var bare = route.split("?")[0];
        var key = titles[bare];
        return key ? qsTr(key) : "BrimoVPN";
    }
    Column {
        anchors.centerIn: parent
        width: parent.width - 60
        spacing: 12
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/qt/qml/Brimo/Home/assets/images/ic_quick_future.svg"
            sourceSize.width: 44; sourceSize.height: 44
            opacity: 0.6
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: titleFor(routeName)
            color: "#e8eaef"; font.pixelSize: 20; font.bold: true
            elide: Text.ElideRight
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: qsTr("shell_page_pending")
            color: "#8d93a1"; font.pixelSize: 13
        }
    }
}
