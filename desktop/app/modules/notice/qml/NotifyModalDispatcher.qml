import QtQuick
import QtQuick.Controls
import Brimo.NoticeModel

// Shows the queued pop-up notices one at a time over the page that holds it
// (the home page). It puts nothing on the page itself.
Item {
    id: root
    objectName: "notifyModalDispatcherView"
    property alias model: dispatcher

    NotifyDispatcherModel {
        id: dispatcher
        active: root.visible
        onOpenDialog: popup.open()
        onCloseDialog: popup.close()
    }
    Component.onCompleted: dispatcher.start()

    Popup {
        id: popup
        objectName: "notifyPopup"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        dim: true
        padding: 0
        background: null
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }
        closePolicy: dispatcher.closableOutside ? Popup.CloseOnPressOutside : Popup.NoAutoClose
        onClosed: dispatcher.dialogClosed()
        contentItem: NotificationTemplateDialog {
            notice: dispatcher.entry
            forced: dispatcher.forced
            showSkipAll: dispatcher.skipAllVisible
            link: dispatcher.link
            onSkipAll: dispatcher.skipAll()
            onFollowLink: dispatcher.followLink()
            onAcknowledge: dispatcher.acknowledge()
        }
    }
}
