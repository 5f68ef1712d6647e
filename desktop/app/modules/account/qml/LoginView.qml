import QtQuick

// The sign-in page "/login".
AuthPage {
    objectName: "loginView"
    note: qsTr("login_pri")
    linkText: qsTr("login_route_reg")
    linkObjectName: "toRegister"
    onLinkTapped: NestedNavigator.offAllNamed("/register")
    AuthField {
        objectName: "accountField"
        width: parent.width
        label: qsTr("login_form_username")
        text: Account.login ? Account.login.accountField : ""
        onTextEdited: if (Account.login) Account.login.accountField = text
    }
    AuthField {
        objectName: "passwordField"
        width: parent.width
        masked: true
        label: qsTr("login_form_password")
        text: Account.login ? Account.login.passwordField : ""
        onTextEdited: if (Account.login) Account.login.passwordField = text
    }
    PrimaryButton {
        objectName: "loginButton"
        width: parent.width
        text: qsTr("login_form_save")
        onClicked: if (Account.login) Account.login.submit()
    }
}
