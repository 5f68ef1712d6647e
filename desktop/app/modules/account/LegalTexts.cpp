/*
 * Builds the terms of service and the privacy policy as plain text, one function for each document
 * and language, with the application name filled in from Conf. A call makes its string from a
 * constant literal and keeps no state. The settings controller takes the four results once, in its
 * constructor, and picks one by the stored language when the page asks. Both languages of a
 * document follow the same numbered sections, so a change to one belongs in the other too. The
 * terms point to the privacy policy for the e-mail address, which ties the two documents together.
 */
#include "app/modules/account/LegalTexts.h"

#include "app/config/Conf.h"

namespace legal {

// One arg() call fills all four %1 markers, in the title and in sections 1 to 3, because
// QString::arg replaces every occurrence of the lowest numbered marker. A %2 added to the text
// would stay visible until a second arg() is chained.
QString termsZh() {
  return QStringLiteral(
             "%1 服務條款\n\n"
             "1. 服務介紹\n%1 為使用者提供加密的虛擬私人網路連線服務。\n\n"
             "2. 接受條款\n下載、安裝或使用 %1 即表示您已閱讀並同意本條款；如不同意，請停止使用。\n\n"
             "3. 服務內容\n%1 透過加密通道傳輸您的網路流量，保護資料在傳輸中的安全，並可在 Windows、macOS、"
             "Linux、Android 與 iOS 等平台上使用。\n\n"
             "4. 使用者責任\n您只可將本服務用於合法用途，不得用於任何違反當地法律的活動；您須妥善保管帳號與密碼，"
             "並對帳號下的一切活動負責。\n\n"
             "5. 隱私\n我們如何處理資訊，請見隱私政策。\n\n"
             "6. 服務中斷與終止\n我們可能因維護、升級或不可抗力暫停服務；對違反本條款的帳號，我們可暫停或終止服務。\n\n"
             "7. 使用限制\n不得轉售、共享或以自動方式濫用本服務，不得干擾服務或其他使用者。\n\n"
             "8. 免責聲明\n本服務按現狀提供，我們不保證服務不中斷或無錯誤，亦不對間接損失負責。\n\n"
             "9. 條款變更\n我們可能修改本條款，修改後繼續使用即視為接受。\n\n"
             "10. 適用法律\n本條款依服務提供者所在地法律解釋。\n\n"
             "11. 聯絡方式\n如有疑問，請透過應用程式設定中的客服，或隱私政策所列的電子郵件地址與我們聯絡。\n")
      .arg(Conf::APP_NAME);
}

// The compiler joins the pieces with nothing between them, so a piece that breaks off in
// mid-sentence must end with its own blank; without it "read and " and "accept" would run
// together.
QString termsEn() {
  return QStringLiteral(
             "%1 Terms of Service\n\n"
             "1. Introduction\n%1 provides its users with an encrypted virtual private network service.\n\n"
             "2. Acceptance of the terms\nBy downloading, installing or using %1 you confirm that you have read and "
             "accept these terms. If you do not accept them, stop using the service.\n\n"
             "3. The service\n%1 carries your network traffic through an encrypted tunnel, protecting your data "
             "in transit, and runs on Windows, macOS, Linux, Android and iOS.\n\n"
             "4. User responsibilities\nUse the service lawfully only and never for activities that break the law "
             "where you are. Keep your account and password safe: you are responsible for everything done with "
             "your account.\n\n"
             "5. Privacy\nHow we handle information is described in the privacy policy.\n\n"
             "6. Interruption and termination\nWe may pause the service for maintenance, upgrades or events beyond "
             "our control, and may suspend or end the service for accounts that break these terms.\n\n"
             "7. Usage restrictions\nDo not resell or share the service, abuse it by automated means, or disturb the "
             "service or other users.\n\n"
             "8. Disclaimer\nThe service is provided as is. We do not promise that it is free of interruptions or "
             "errors and are not liable for indirect losses.\n\n"
             "9. Changes to the terms\nWe may change these terms; using the service after a change means you accept "
             "it.\n\n"
             "10. Governing law\nThese terms are governed by the law of the service provider's seat.\n\n"
             "11. Contact\nQuestions? Reach us through the customer service in the application's settings or at the "
             "e-mail address given in the privacy policy.\n")
      .arg(Conf::APP_NAME);
}

// The name occurs only in the title here. The run of z in section 8 must keep the exact spelling
// that SettingsController::privacyText searches for, since that method puts the configured address
// there; a changed spelling would reach the page unreplaced.
QString privacyZh() {
  return QStringLiteral(
             "%1 隱私政策\n\n"
             "1. 我們收集的資訊\n我們不收集個人資料，不記錄您的瀏覽紀錄或 DNS 查詢。連線狀態與匿名的裝置識別碼"
             "只在提供服務所需的期間內處理。\n\n"
             "2. 資訊的用途\n這些資訊只用於建立與維持連線、管理帳號的裝置數量與排除故障。\n\n"
             "3. 分享與儲存\n我們不分享、不出售任何資訊，不保留流量紀錄，也不永久儲存上述資訊。\n\n"
             "4. 使用者權利\n您可隨時查閱帳號資訊，並可在應用程式內刪除帳號。\n\n"
             "5. 資料安全\n傳輸中的資料均經加密，我們以合理的技術與管理措施保護資訊。\n\n"
             "6. 兒童隱私\n本服務不面向未滿 13 歲的兒童，我們不會有意收集兒童的資訊。\n\n"
             "7. 政策變更\n我們可能更新本政策，並於應用程式內公告。\n\n"
             "8. 聯絡我們\n如對本政策有疑問，請寄信至 zzzzzzzzzz。\n")
      .arg(Conf::APP_NAME);
}

// Holds the same run of ten z as the Chinese text, because privacyText does one replacement for
// whichever language it picked. The name goes in here and the address later, so a %1 inside the
// address would not be expanded.
QString privacyEn() {
  return QStringLiteral(
             "%1 Privacy Policy\n\n"
             "1. Information we collect\nWe collect no personal data and keep no browsing logs or DNS queries. The "
             "connection state and an anonymous device id are processed only for as long as the service needs "
             "them.\n\n"
             "2. How we use information\nOnly to set up and keep your connection, to manage the number of devices of "
             "your account and to find faults.\n\n"
             "3. Sharing and storage\nWe share and sell nothing, keep no traffic logs and store none of this "
             "information permanently.\n\n"
             "4. Your rights\nYou can see your account information at any time and delete your account inside the "
             "application.\n\n"
             "5. Data security\nData in transit is encrypted, and we protect information with reasonable technical "
             "and organisational measures.\n\n"
             "6. Children's privacy\nThe service is not meant for children under 13, and we do not knowingly collect "
             "their information.\n\n"
             "7. Changes to this policy\nWe may update this policy and will announce changes in the application.\n\n"
             "8. Contact\nQuestions about this policy? Write to zzzzzzzzzz.\n")
      .arg(Conf::APP_NAME);
}

}  // namespace legal
