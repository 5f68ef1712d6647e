import QtQuick
import Brimo

// The customer-service page "/web". This client embeds no browser, so the
// page cannot be built: the page-error display stands in its place.
Loader {
    objectName: "webView"
    property string routeName
    property var routeArgs
    property var routeParams
    property string pageName
    source: Account.web && Account.web.viewReady ? "" : "qrc:/qt/qml/Brimo/PageError.qml"
}
