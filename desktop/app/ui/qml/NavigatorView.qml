import QtQuick
import QtQuick.Controls

// Shows the pages of one Navigator (root or nested); a page that fails to
// build is replaced by the page-error text.
Item {
    id: view
    property var navigator
    property alias stack: stack

    StackView {
        id: stack
        anchors.fill: parent
    }

    function build(page, route, args) {
        var component = Qt.createComponent(page);
        var obj = null;
        if (component.status === Component.Ready)
            obj = component.createObject(stack);
        else
            console.error(component.errorString());
        if (obj === null) {
            obj = Qt.createComponent("PageError.qml").createObject(stack);
        }
        if ("routeName" in obj) obj.routeName = route;
        if ("routeArgs" in obj) obj.routeArgs = args;
        return obj;
    }

    Connections {
        target: view.navigator
        function onPushed(page, route, args) { stack.push(view.build(page, route, args)); }
        function onReplacedAll(page, route, args) { stack.clear(); stack.push(view.build(page, route, args)); }
        function onPopped() { stack.pop(); }
    }
}
