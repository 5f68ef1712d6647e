import QtQuick
import QtQuick.Controls
import Brimo.Manager

// The settings page "/settings".
ScrollPage {
    id: page
    objectName: "settingsView"
    readonly property var ctl: Account.settings
    readonly property string lang: AppController.language
    readonly property bool hasWebsite: ctl ? ctl.website.length > 0 : false
    readonly property bool hasMessenger: ctl ? ctl.telegram.length > 0 : false

    function themeDIA() { themeDialog.open(); }
    function languageDIA() { languageDialog.open(); }
    function tts() { legal.title = qsTr("about_terms"); legal.text = ctl ? ctl.termsText() : ""; legal.open(); }
    function pps() { legal.title = qsTr("about_privacy"); legal.text = ctl ? ctl.privacyText() : ""; legal.open(); }

    CoreRestartFlow { id: restart }

    PageTitle { text: qsTr("setting_title") }

    Card {
        SettingRow {
            objectName: "startupRow"
            icon: "startup"; title: qsTr("setting_startup"); chevron: false; tappable: false
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: page.ctl && page.ctl.autoStart ? qsTr("setting_startups_on") : qsTr("setting_startups_off")
                color: "#8d93a1"; font.pixelSize: 13
            }
            Switch {
                id: startupSwitch
                objectName: "startupSwitch"
                anchors.verticalCenter: parent.verticalCenter
                // The style's track is grey either way: "on" takes the accent.
                palette.dark: "#389bff"
                palette.midlight: "#3a404d"
                checked: page.ctl ? page.ctl.autoStart : false
                onToggled: {
                    if (page.ctl) page.ctl.toggleAutoStart(checked);
                    checked = Qt.binding(function() { return page.ctl ? page.ctl.autoStart : false; });
                }
            }
        }
        SettingRow {
            icon: "transport"; title: qsTr("setting_tcporudp"); tappable: false
            Text { anchors.verticalCenter: parent.verticalCenter; text: "TCP"; color: "#8d93a1"; font.pixelSize: 13 }
        }
    }

    Card {
        SettingRow {
            objectName: "themeRow"
            icon: "theme"; title: qsTr("setting_theme")
            onTapped: page.themeDIA()
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: (page.lang, page.ctl ? page.ctl.themeStr : "")
                color: "#8d93a1"; font.pixelSize: 13
            }
        }
        SettingRow {
            objectName: "languageRow"
            icon: "language"; title: qsTr("setting_language")
            onTapped: page.languageDIA()
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr(AppController.languageStr)
                color: "#8d93a1"; font.pixelSize: 13
            }
        }
    }

    Card {
        SettingRow {
            objectName: "serviceRow"
            icon: "service"; title: qsTr("setting_csvs")
            onTapped: if (page.ctl) page.ctl.serviceTo()
            Text { anchors.verticalCenter: parent.verticalCenter; text: "online"; color: "#389bff"; font.pixelSize: 13 }
        }
        SettingRow {
            id: inviteRow
            objectName: "inviteRow"
            icon: "invite"; title: qsTr("setting_invite"); tappable: false
            // The rewards label beside the button while both fit in the row,
            // else on its own line above it.
            Item {
                id: invitePart
                anchors.verticalCenter: parent.verticalCenter
                readonly property bool split: Math.min(cashbackNatural.advanceWidth, 120) + 8 + inviteButton.width > inviteRow.trailingRoom
                width: split ? Math.max(inviteButton.width, cashback.width) : cashback.width + 8 + inviteButton.width
                height: split ? cashback.height + 4 + inviteButton.height : Math.max(cashback.height, inviteButton.height)
                TextMetrics { id: cashbackNatural; font: cashback.font; text: cashback.text }
                Text {
                    id: cashback
                    // Wraps rather than pushing the row's title off its place.
                    width: Math.min(implicitWidth, invitePart.split ? inviteRow.trailingRoom : 120)
                    x: invitePart.width - width - (invitePart.split ? 0 : inviteButton.width + 8)
                    y: invitePart.split ? 0 : (invitePart.height - height) / 2
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignRight
                    text: qsTr("setting_invites_cashback")
                    color: "#8d93a1"; font.pixelSize: 11
                }
                Rectangle {
                    id: inviteButton
                    objectName: "inviteButton"
                    x: invitePart.width - width
                    y: invitePart.split ? cashback.height + 4 : (invitePart.height - height) / 2
                    width: inviteLabel.implicitWidth + 18; height: 24; radius: 12
                    color: "#389bff"
                    Text { id: inviteLabel; anchors.centerIn: parent; text: qsTr("setting_invites_invite"); color: "white"; font.pixelSize: 12 }
                    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: if (page.ctl) page.ctl.copyInvite() }
                }
            }
        }
    }

    Card {
        SettingRow {
            objectName: "restartRow"
            icon: "network"; title: qsTr("core_restart_tooltip")
            onTapped: restart.confirmAndRestart()
            BusyIndicator { visible: restart.busy; running: restart.busy; width: 22; height: 22; anchors.verticalCenter: parent.verticalCenter }
            Text {
                visible: !restart.busy
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("core_restart_confirm"); color: "#389bff"; font.pixelSize: 13
            }
        }
        SettingRow {
            objectName: "logRow"
            icon: "log"; title: qsTr("log_title")
            onTapped: if (page.ctl) page.ctl.uploadLogsLater()
            Text { anchors.verticalCenter: parent.verticalCenter; text: qsTr("log_submit"); color: "#389bff"; font.pixelSize: 13 }
        }
    }

    // About block
    Column {
        id: about
        width: parent.width
        spacing: 8
        Row {
            spacing: 8
            Icon { name: "info"; size: 18 }
            Text { text: qsTr("setting_about"); color: "#e8eaef"; font.pixelSize: 14; font.bold: true }
        }
        Text {
            objectName: "versionLine"
            text: (page.lang, page.ctl ? page.ctl.versionLine : "")
            color: "#8d93a1"; font.pixelSize: 13
        }
        Row {
            objectName: "websiteRow"
            spacing: 6
            Icon { id: globeIcon; name: "globe"; size: 16; visible: page.hasWebsite; anchors.verticalCenter: parent.verticalCenter }
            Text {
                width: Math.min(implicitWidth, about.width - (globeIcon.visible ? globeIcon.width + 6 : 0))
                wrapMode: Text.Wrap
                text: qsTr("about_website") + ": " + (page.hasWebsite ? qsTr("about_open") : qsTr("about_website_unset"))
                color: page.hasWebsite ? "#389bff" : "#7c8391"; font.pixelSize: 13
                MouseArea {
                    anchors.fill: parent
                    enabled: page.hasWebsite
                    cursorShape: page.hasWebsite ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: page.ctl.openSite()
                }
            }
        }
        Row {
            objectName: "messengerRow"
            spacing: 6
            Icon { id: sendIcon; name: "send"; size: 16; visible: page.hasMessenger; anchors.verticalCenter: parent.verticalCenter }
            Text {
                objectName: "messengerText"
                // A long value wraps inside the page.
                width: Math.min(implicitWidth, about.width - (sendIcon.visible ? sendIcon.width + 6 : 0))
                wrapMode: Text.Wrap
                text: qsTr("about_tg") + ": " + (page.hasMessenger ? page.ctl.telegramDisplay : qsTr("about_tg_unset"))
                color: page.hasMessenger ? "#389bff" : "#7c8391"; font.pixelSize: 13
                MouseArea {
                    anchors.fill: parent
                    enabled: page.hasMessenger
                    cursorShape: page.hasMessenger ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: page.ctl.openMessenger()
                }
            }
        }
        // The three links wrap onto a second line when they do not fit.
        Flow {
            width: parent.width
            spacing: 4
            Repeater {
                model: [{ key: "setting_aup_privacy", name: "privacy" }, { key: "setting_aup_terms", name: "terms" },
                        { key: "setting_aup_updates", name: "updates" }]
                Button {
                    objectName: modelData.name + "Button"
                    flat: true
                    text: qsTr(modelData.key)
                    contentItem: Text { text: parent.text; color: "#389bff"; font.pixelSize: 13 }
                    background: Rectangle { color: parent.hovered ? "#1f2430" : "transparent"; radius: 6 }
                    onClicked: {
                        if (modelData.name === "privacy") page.pps();
                        else if (modelData.name === "terms") page.tts();
                        else if (page.ctl) page.ctl.checkUpdateLater();
                    }
                }
            }
        }
    }

    OptionDialog {
        id: themeDialog
        objectName: "themeDialog"
        title: qsTr("setting_theme")
        rows: (page.lang, [{ title: qsTr("setting_themeList_light"), value: "light", enabled: false },
                           { title: qsTr("setting_themeList_dark"), value: "dark" }])
        marked: page.ctl ? page.ctl.theme : "dark"
        onChosen: function(value) {
            if (value === "dark" && page.ctl) page.ctl.setTheme();
            themeDialog.close();
        }
    }
    OptionDialog {
        id: languageDialog
        objectName: "languageDialog"
        title: qsTr("setting_language")
        rows: (page.lang, [{ title: qsTr("setting_i18n_tw"), value: "tw" }, { title: qsTr("setting_i18n_cn"), value: "cn" },
                           { title: qsTr("setting_i18n_en"), value: "us" }, { title: qsTr("setting_i18n_ru"), value: "ru" }])
        marked: AppController.language
        onChosen: function(value) {
            AppController.chooseLanguage(value);
            languageDialog.close();
        }
    }
    TextDialog {
        id: legal
        objectName: "legalDialog"
    }
    TextDialog {
        id: update
        objectName: "updateDialog"
        property var version: ({})
        closeOutside: true
        title: "發現新版本"
        buttons: [{ text: "稍後", action: "close" }, { text: "立即更新", action: "update" }]
        onAction: function(name) {
            update.close();
            if (name === "update" && page.ctl) page.ctl.acceptUpdate(update.version);
        }
    }
    Connections {
        target: page.ctl
        function onUpdateOffered(latest, current, version) {
            update.text = "最新版本：" + latest;
            update.note = "當前版本：" + current;
            update.version = version;
            update.open();
        }
    }
}
