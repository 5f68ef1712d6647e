import QtQuick

// The registration page "/register".
AuthPage {
    objectName: "registerView"
    note: qsTr("reg_pri")
    linkText: qsTr("reg_route_login")
    linkObjectName: "toLogin"
    onLinkTapped: NestedNavigator.offAllNamed("/login")
    AuthField {
        objectName: "accountField"
        width: parent.width
        label: qsTr("reg_form_username")
        text: Account.registration ? Account.registration.accountField : ""
        onTextEdited: if (Account.registration) Account.registration.accountField = text
    }
    AuthField {
        objectName: "passwordField"
        width: parent.width
        masked: true
        label: qsTr("reg_form_password")
        text: Account.registration ? Account.registration.passwordField : ""
        onTextEdited: if (Account.registration) Account.registration.passwordField = text
    }
    AuthField {
        objectName: "inviteField"
        width: parent.width
        label: qsTr("reg_incode")
        text: Account.registration ? Account.registration.inviteCodeField : ""
        onTextEdited: if (Account.registration) Account.registration.inviteCodeField = text
    }
    PrimaryButton {
        objectName: "registerButton"
        width: parent.width
        text: qsTr("reg_form_save")
        onClicked: if (Account.registration) Account.registration.submit()
    }
}
