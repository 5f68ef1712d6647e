import QtQuick

// The account page "/account": password change, sign-out, account deletion.
ScrollPage {
    id: page
    objectName: "accountView"
    readonly property var ctl: Account.account
    BackLink { objectName: "backLink"; onTapped: NestedNavigator.back() }
    PageTitle { text: qsTr("selector_userinfo") }
    AccountCard {
        objectName: "passwordCard"
        icon: "password"; title: qsTr("account_uppassword"); description: qsTr("account_passdest")
        onTapped: NestedNavigator.toNamed("/updatepass")
    }
    AccountCard {
        objectName: "logoutCard"
        icon: "logout"; title: qsTr("account_loginout"); description: qsTr("account_logdest")
        onTapped: if (page.ctl) page.ctl.delCli()
    }
    AccountCard {
        objectName: "deleteCard"
        icon: "delete"; title: qsTr("account_delout"); description: qsTr("account_deldesr")
        onTapped: if (page.ctl) page.ctl.delAll()
    }
}
