import QtQuick
import QtQuick.Controls

// Shows the pages of one Navigator (root or nested); a page that fails to
// build is replaced by the page-error text. Instant routes show at once (a
// tab page then fades and rises in by itself, PageEnter); the others zoom in
// over their duration.
Item {
    id: view
    property var navigator
    property alias stack: stack

    StackView {
        id: stack
        anchors.fill: parent
        pushEnter: Transition {
            ParallelAnimation {
                NumberAnimation { property: "scale"; from: 0.85; to: 1.0; duration: 300; easing.type: Easing.OutCubic }
                NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 300; easing.type: Easing.OutCubic }
            }
        }
        pushExit: Transition {
            NumberAnimation { property: "scale"; from: 1.0; to: 1.05; duration: 300; easing.type: Easing.OutCubic }
        }
        popEnter: Transition {
            NumberAnimation { property: "scale"; from: 1.05; to: 1.0; duration: 300; easing.type: Easing.OutCubic }
        }
        popExit: Transition {
            ParallelAnimation {
                NumberAnimation { property: "scale"; from: 1.0; to: 0.85; duration: 300; easing.type: Easing.OutCubic }
                NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 300; easing.type: Easing.OutCubic }
            }
        }
    }

    Component {
        id: enterWrapper
        PageEnter {}
    }

    // Pages made here have no QObject parent: without a reference the
    // garbage collector frees them while they are shown (and dispose()
    // then deletes them a second time).
    // A destroyed page reads as null here and is dropped at the next hold().
    property var held: []
    function hold(obj) {
        held = held.filter(function(o) { return o !== null; });
        held.push(obj);
        return obj;
    }

    function build(page, route, args, options) {
        var component = Qt.createComponent(page);
        var obj = null;
        if (component.status === Component.Ready)
            obj = component.createObject(null);
        else
            console.error(component.errorString());
        if (obj === null)
            obj = Qt.createComponent("PageError.qml").createObject(null);
        if ("routeName" in obj) obj.routeName = route;
        if ("routeArgs" in obj) obj.routeArgs = args;
        if ("routeParams" in obj) obj.routeParams = (options && options.params) ? options.params : ({});
        if ("pageName" in obj) obj.pageName = (options && options.page) ? options.page : "";
        if (options && options.entryAnimation) {
            var w = enterWrapper.createObject(null, { page: obj });
            view.hold(obj);
            return view.hold(w);
        }
        return view.hold(obj);
    }

    function operation(options) {
        return (options && options.durationMs > 0) ? StackView.Transition : StackView.Immediate;
    }

    // Pages pushed as objects are owned here: destroyed when they leave.
    function dispose(item) { if (item) item.destroy(400); }

    Connections {
        target: view.navigator
        function onPushed(page, route, args, options) {
            stack.push(view.build(page, route, args, options), {}, view.operation(options));
        }
        function onReplacedAll(page, route, args, options) {
            var old = [];
            for (var i = 0; i < stack.depth; ++i) old.push(stack.get(i, StackView.DontLoad));
            stack.clear(StackView.Immediate);
            for (var j = 0; j < old.length; ++j) view.dispose(old[j]);
            stack.push(view.build(page, route, args, options), {}, view.operation(options));
        }
        function onPopped(options) {
            view.dispose(stack.pop(view.operation(options)));
        }
    }
}
