import QtQuick
import QtQuick.Controls
import Brimo.Network

// The node list page: header with the title and the DNS and rule selectors,
// then the selectable entries (Brimo.Network's CountryNodeList).
Rectangle {
    id: page
    objectName: "countryView"
    property string routeName
    property var routeArgs
    property var routeParams
    property string pageName
    color: "#15171d"

    function ruleRows() {
        var rows = [{ title: qsTr("agreement_all"), value: "9999" },
                    { title: qsTr("agreement_intelligent"), value: "9998" }];
        var list = VpnController.ruleList;
        for (var i = 0; i < list.length; ++i)
            rows.push({ title: String(list[i].name), value: String(parseInt(list[i].value)) });
        return rows;
    }
    function dnsRows() {
        var rows = [{ title: qsTr("dns_none"), value: "999999" }];
        var list = VpnController.dnsList;
        for (var i = 0; i < list.length; ++i)
            rows.push({ title: String(list[i].name), value: String(list[i].id) });
        return rows;
    }
    function ruleListDIA() { ruleDialog.open(); }
    function dnsListDIA() { dnsDialog.open(); }

    Item {
        id: header
        width: parent.width
        // A long title wraps and the header grows with it; when the selectors
        // leave the title less than its first words, they move under it.
        readonly property bool stacked: width - selectors.width - 50 < Math.min(titleNatural.advanceWidth, 120)
        TextMetrics { id: titleNatural; font: pageTitle.font; text: pageTitle.text }
        height: stacked ? 10 + pageTitle.height + 6 + selectors.height + 10 : Math.max(56, pageTitle.implicitHeight + 20)
        Text {
            id: pageTitle
            objectName: "countryTitle"
            x: 20
            y: header.stacked ? 10 : (header.height - height) / 2
            width: header.stacked ? parent.width - 36 : parent.width - selectors.width - 50
            text: qsTr("country_selectcountry")
            color: "#e8eaef"; font.pixelSize: 18; font.bold: true
            wrapMode: Text.WordWrap
        }
        Row {
            id: selectors
            anchors.right: parent.right
            anchors.rightMargin: 16
            y: header.stacked ? 10 + pageTitle.height + 6 : (header.height - height) / 2
            spacing: 14
            Selector {
                objectName: "dnsSelector"
                caption: qsTr("dns_title") + ":"
                value: (AppController.language, VpnController.dnsName)
                maxWidth: 80
                onTapped: page.dnsListDIA()
            }
            Selector {
                objectName: "ruleSelector"
                caption: qsTr("agreement_title") + ":"
                value: (AppController.language, VpnController.agreementStr)
                maxWidth: 90
                onTapped: page.ruleListDIA()
            }
        }
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: "#23262e" }
    }

    CountryNodeList {
        objectName: "countryList"
        anchors.top: header.bottom
        anchors.topMargin: bannerSlot.active ? bannerSlot.height + 8 : 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        state: typeof CountryController !== "undefined" ? CountryController : null
    }

    ChoiceDialog {
        id: ruleDialog
        objectName: "ruleDialog"
        title: qsTr("agreement_title")
        rows: (AppController.language, VpnController.ruleList, page.ruleRows())
        marked: String(VpnController.agreement)
        onChosen: function(value) {
            var n = parseInt(value);
            if (n === 9999 || n === 9998) { HomeTexts.logInfo("value"); HomeTexts.logInfo(String(n)); }
            ruleDialog.close();
            VpnController.chooseAgreement(n);
        }
    }
    ChoiceDialog {
        id: dnsDialog
        objectName: "dnsDialog"
        title: qsTr("dns_title")
        rows: (AppController.language, VpnController.dnsList, page.dnsRows())
        marked: VpnController.dnsse
        onChosen: function(value) {
            VpnController.chooseDns(value);
            dnsDialog.close();
        }
    }

    // The notifications module's banner strip under the header and the
    // update banner centred over the bottom edge, when those modules placed
    // them (the list below the header leaves bannerSlot.height free).
    Loader {
        id: bannerSlot
        objectName: "notifyBannerSlot"
        readonly property string slotUrl: Shell.chromeSlot("notifyBanner")
        x: 16
        y: header.height + 8
        width: parent.width - 32
        active: slotUrl !== ""
        source: active ? slotUrl : ""
    }
    Loader {
        id: updateSlot
        objectName: "updateBannerSlot"
        readonly property string slotUrl: Shell.chromeSlot("updateBanner")
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        z: 5
        active: slotUrl !== ""
        source: active ? slotUrl : ""
    }
}
