import QtQuick

// The password page "/updatepass".
ScrollPage {
    id: page
    objectName: "updatepassView"
    readonly property var ctl: Account.updatepass
    BackLink {
        objectName: "backLink"
        suffix: page.ctl ? page.ctl.backLabelSuffix : ""
        onTapped: NestedNavigator.back()
    }
    PageTitle { text: qsTr("account_uppassword") }
    Column {
        width: Math.min(parent.width, 420)
        spacing: 10
        AuthField {
            objectName: "newPasswordField"
            width: parent.width
            masked: true
            label: qsTr("uppassword_lapass")
            text: page.ctl ? page.ctl.passwordField : ""
            onTextEdited: if (page.ctl) page.ctl.passwordField = text
        }
        Text { text: qsTr("uppassword_passdest"); color: "#8d93a1"; font.pixelSize: 12 }
        Item { width: 1; height: 6 }
        PrimaryButton {
            objectName: "confirmButton"
            width: parent.width
            text: qsTr("general_confirm")
            onClicked: if (page.ctl) page.ctl.submit()
        }
    }
}
