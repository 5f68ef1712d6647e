/*
 * Classifies a start-up failure and supplies the texts that explain it in English, Chinese and
 * Russian. BootError::fromException() picks a type from keywords in the failure text, and
 * bootErrorTypeName() turns that type into the middle part of the table keys. titleFor(),
 * causesFor() and actionsFor() build such a key and pass it to t(), which reads one static table.
 * The language codes t() compares with are those detectLang() returns.
 */
#include "app/core/boot/BootError.h"

#include <QHash>

// These names are part of the keys in the text table. Renaming one here without its err_ entries
// makes t() return the bare key as the text.
QString bootErrorTypeName(BootErrorType type) {
  switch (type) {
    case BootErrorType::runtimeMissing: return QStringLiteral("runtimeMissing");
    case BootErrorType::sqliteInit: return QStringLiteral("sqliteInit");
    case BootErrorType::storageAccess: return QStringLiteral("storageAccess");
    case BootErrorType::windowManager: return QStringLiteral("windowManager");
    case BootErrorType::daemonStart: return QStringLiteral("daemonStart");
    case BootErrorType::daemonNotResponding: return QStringLiteral("daemonNotResponding");
    case BootErrorType::noAdmin: return QStringLiteral("noAdmin");
    case BootErrorType::unknown: return QStringLiteral("unknown");
  }
  // Reached for a value that has no case. Since the switch has no default, a compiler can warn
  // when a new enumerator is left out.
  return QStringLiteral("unknown");
}

QString bootErrorTypeText(BootErrorType type) {
  // For example "BootErrorType.noAdmin"; the table keys use the name without this prefix.
  return QStringLiteral("BootErrorType.") + bootErrorTypeName(type);
}

// The current local time stands in when no time is given. value_or() evaluates its argument either
// way, so the clock is read even when a time was passed.
BootError::BootError(QString message_, BootErrorType type_, std::optional<QDateTime> occurredAt_)
    : type(type_),
      message(std::move(message_)),
      occurredAt(occurredAt_.value_or(QDateTime::currentDateTime())) {}

// A keyword in the text outweighs the caller's fallback: a database step that fails with
// "Permission denied" and the fallback sqliteInit is still reported as storageAccess.
BootError BootError::fromException(const QString& errorText, std::optional<BootErrorType> fallback) {
  const QString s = errorText.toLower();
  // Stands when no keyword below matches; without a fallback that means unknown.
  BootErrorType type = fallback.value_or(BootErrorType::unknown);
  // The first match wins, so the order decides mixed texts: "sqlite: access denied" becomes
  // sqliteInit, not storageAccess. The keywords must be lower case, as they are compared with the
  // lowered text.
  if (s.contains("sqlite") || s.contains("sqlite3.dll")) {
    type = BootErrorType::sqliteInit;
  } else if (s.contains("permission") || s.contains("access denied") || s.contains("pathaccess")) {
    type = BootErrorType::storageAccess;
  } else if (s.contains("window")) {
    type = BootErrorType::windowManager;
  }
  // Keeps the text as it came; the lowered copy serves the matching only.
  return BootError(errorText, type);
}

// Reads what() as UTF-8, then classifies it by the same keywords as the text form.
BootError BootError::fromException(const std::exception& e, std::optional<BootErrorType> fallback) {
  return fromException(QString::fromUtf8(e.what()), fallback);
}

// The labels and the stage name stay in English whatever the interface language. The result has a
// stage, a time and an error part, each starting on its own line, and the message itself may add
// more lines.
QString BootError::detailsText() const {
  return QStringLiteral("stage: ") + bootErrorTypeName(type) + QStringLiteral("\ntime: ") +
         occurredAt.toString(Qt::ISODateWithMs) + QStringLiteral("\nerror: ") + message;
}

namespace BootErrorL10n {
namespace {

// Holds plain pointers, which stay valid because the table fills them with string literals.
struct Texts {
  const char* en;
  const char* zh;
  const char* ru;
};

// Built once, at the first call, and shared from then on. Each error type has a _title, a _causes
// and an _actions entry, and a new type needs all three. In causes and actions "|" separates the
// items, so it cannot appear inside one.
const QHash<QString, Texts>& table() {
  static const QHash<QString, Texts> t = {
      {"title", {"Application failed to start", "應用啟動失敗", "Не удалось запустить приложение"}},
      {"problem_label", {"Problem:", "問題：", "Проблема:"}},
      {"causes_label", {"Common causes:", "常見原因：", "Возможные причины:"}},
      {"actions_label", {"Try the following:", "建議嘗試：", "Попробуйте:"}},
      {"btn_restart", {"Restart", "重新啟動", "Перезапустить"}},
      {"btn_exit", {"Exit", "退出", "Выйти"}},
      {"details_label", {"Error details", "錯誤詳情", "Подробности ошибки"}},
      {"btn_copy_details", {"Copy error details", "複製錯誤詳情", "Скопировать детали"}},
      {"copied", {"Copied", "已複製", "Скопировано"}},
      {"err_runtimeMissing_title",
       {"Core component missing or inaccessible", "核心元件缺失或無法存取",
        "Компонент ядра отсутствует или недоступен"}},
      {"err_sqliteInit_title",
       {"Database component missing", "資料庫元件缺失", "Отсутствует компонент базы данных"}},
      {"err_storageAccess_title",
       {"Cannot access configuration files", "無法存取設定檔", "Не удалось получить доступ к настройкам"}},
      {"err_windowManager_title",
       {"Window initialization failed", "視窗初始化失敗", "Не удалось инициализировать окно"}},
      {"err_daemonStart_title",
       {"Cannot start background service", "無法啟動後台服務", "Не удалось запустить фоновую службу"}},
      {"err_daemonNotResponding_title",
       {"Background service not responding", "後台服務無回應", "Фоновая служба не отвечает"}},
      {"err_noAdmin_title",
       {"Administrator privileges required", "缺少管理員權限", "Требуются права администратора"}},
      {"err_unknown_title", {"Unknown error", "未知錯誤", "Неизвестная ошибка"}},
      {"err_runtimeMissing_causes",
       {"Installation or update may be incomplete, or files were moved or cannot be read|Check protection history to confirm quarantine; file absence alone is not evidence",
        "安裝或更新不完整、檔案被移動或無法讀取|是否遭安全軟體隔離，需核對保護歷程；僅憑檔案缺失無法確認",
        "Установка или обновление не завершены, файлы перемещены или недоступны|Карантин нужно подтвердить журналом защиты; отсутствия файла недостаточно"}},
      {"err_sqliteInit_causes",
       {"Installation is corrupted or incomplete|Visual C++ Runtime missing|Antivirus removed components",
        "安裝損壞或不完整|缺少 Visual C++ Runtime|防毒軟體刪除了元件",
        "Повреждённая или неполная установка|Отсутствует Visual C++ Runtime|Антивирус удалил компоненты"}},
      {"err_storageAccess_causes",
       {"Missing write permission|AppData directory locked or corrupted|Antivirus blocking access",
        "缺少寫入權限|AppData 目錄被佔用或損壞|防毒軟體攔截",
        "Нет прав на запись|Папка AppData заблокирована или повреждена|Блокировка антивирусом"}},
      {"err_windowManager_causes",
       {"Graphics driver issue|GPU acceleration disabled|Multi-monitor configuration conflict",
        "顯示卡驅動異常|系統 GPU 加速關閉|多顯示器配置衝突",
        "Проблема с драйвером видеокарты|Аппаратное ускорение отключено|Конфликт нескольких мониторов"}},
      {"err_daemonStart_causes",
       {"Antivirus blocking the service|Missing administrator privileges|Port 35999 occupied",
        "防毒軟體攔截|缺少管理員權限|端口 35999 被佔用",
        "Блокировка антивирусом|Нет прав администратора|Порт 35999 занят"}},
      {"err_daemonNotResponding_causes",
       {"Service started but crashed|Firewall blocking local port|Insufficient system resources",
        "服務啟動了但崩潰|防火牆阻擋了本地端口|系統資源不足",
        "Служба запустилась, но рухнула|Брандмауэр блокирует локальный порт|Недостаточно ресурсов"}},
      {"err_noAdmin_causes",
       {"VPN client needs admin to create TUN virtual adapter|Needs to modify system routing table / DNS|Direct double-click starts without elevation",
        "VPN 客戶端需要管理員權限才能建立虛擬網卡（TUN）|需要修改系統路由表 / DNS 設定|直接雙擊應用圖示啟動時權限不足",
        "VPN-клиенту нужны права администратора для создания TUN-адаптера|Требуется изменить системную маршрутизацию / DNS|Прямой двойной клик запускает без повышения"}},
      {"err_unknown_causes",
       {"Check error details below or contact support", "請查看下方錯誤詳情，或聯絡技術支援",
        "Проверьте детали ниже или обратитесь в поддержку"}},
      {"err_runtimeMissing_actions",
       {"Compare the file names below with security protection history|Repair components using the official installer|Copy details for support; contact IT on managed devices",
        "核對下方錯誤詳情中的檔名與安全軟體保護歷程|使用官方安裝包修復元件|複製錯誤詳情並聯絡技術支援；企業電腦請聯絡 IT",
        "Сверьте имена файлов ниже с журналом защиты|Восстановите компоненты официальным установщиком|Скопируйте подробности для поддержки; на корпоративном ПК обратитесь в ИТ"}},
      {"err_sqliteInit_actions",
       {"Reinstall the application|Install Microsoft Visual C++ Redistributable|Whitelist the app in antivirus",
        "重新安裝應用|安裝 Microsoft Visual C++ Redistributable|將應用加入防毒白名單",
        "Переустановите приложение|Установите Microsoft Visual C++ Redistributable|Добавьте в исключения антивируса"}},
      {"err_storageAccess_actions",
       {"Right-click → Run as administrator|Disable real-time antivirus and retry|Complete reinstall",
        "右鍵應用 → 以系統管理員身分執行|關閉防毒軟體即時保護後重試|完整重新安裝",
        "ПКМ → Запуск от имени администратора|Отключите антивирус и повторите|Полная переустановка"}},
      {"err_windowManager_actions",
       {"Update graphics driver|Restart computer|Disable hardware acceleration",
        "更新顯示卡驅動|重啟電腦|關閉硬體加速設定",
        "Обновите драйвер видеокарты|Перезагрузите компьютер|Отключите аппаратное ускорение"}},
      {"err_daemonStart_actions",
       {"Right-click → Run as administrator|Whitelist the app in antivirus|Complete reinstall (uninstall first)",
        "右鍵應用 → 以系統管理員身分執行|將應用加入防毒白名單|完整重新安裝（先卸載再裝）",
        "ПКМ → Запуск от имени администратора|Добавьте в исключения антивируса|Полная переустановка (сначала удалить)"}},
      {"err_daemonNotResponding_actions",
       {"Restart the application|Whitelist in firewall|Close other programs using port 35999",
        "重啟應用|將應用加入防火牆白名單|關閉佔用 35999 端口的其他程式",
        "Перезапустите приложение|Добавьте в исключения брандмауэра|Закройте программы, использующие порт 35999"}},
      {"err_noAdmin_actions",
       {"Exit the application|Right-click the icon → Run as administrator|For permanent fix: Right-click shortcut → Properties → Advanced → Check \"Run as administrator\"",
        "退出應用|右鍵應用圖示 → 以系統管理員身分執行|可建立永久管理員權限捷徑：右鍵捷徑 → 內容 → 進階 → 勾「以系統管理員身分執行」",
        "Закройте приложение|ПКМ по ярлыку → Запуск от имени администратора|Для постоянного режима: ПКМ ярлыка → Свойства → Дополнительно → Установить «Запуск от имени администратора»"}},
      {"err_unknown_actions",
       {"Restart the application|Copy error details and contact support",
        "重啟應用|複製錯誤詳情並聯絡技術支援",
        "Перезапустите приложение|Скопируйте детали и обратитесь в поддержку"}},
  };
  return t;
}

}  // namespace

QString t(const QString& key, const QString& lang) {
  // Comparing with constEnd() from a second call works because table() returns the same static
  // hash each time.
  const auto it = table().constFind(key);
  // An unknown key comes back as its own text, so a missing entry shows up on the screen instead
  // of leaving a blank.
  if (it == table().constEnd()) return key;
  // The codes must match exactly: "zh_TW" or "RU" would select English, so a locale name has to go
  // through detectLang() first.
  const char* text = lang == "zh" ? it->zh : lang == "ru" ? it->ru : it->en;
  // Falls back to English for an absent or empty translation. The null test has to come first, as
  // the second test reads the character.
  if (!text || !*text) text = it->en;
  // Relies on the literals above being compiled as UTF-8; otherwise the Chinese and Russian texts
  // would come out garbled.
  return QString::fromUtf8(text);
}

// For noAdmin the key is "err_noAdmin_title".
QString titleFor(BootErrorType type, const QString& lang) {
  return t("err_" + bootErrorTypeName(type) + "_title", lang);
}
// The items keep the order of the table text. A text without "|", such as the one for unknown,
// gives a list of one item.
QStringList causesFor(BootErrorType type, const QString& lang) {
  return t("err_" + bootErrorTypeName(type) + "_causes", lang).split('|');
}
// Split like the causes: sqliteInit in English gives three items, starting with "Reinstall the
// application".
QStringList actionsFor(BootErrorType type, const QString& lang) {
  return t("err_" + bootErrorTypeName(type) + "_actions", lang).split('|');
}

// Looks at the start of the tag only, in any letter case: "zh_CN" and "zh-TW" both give "zh" and
// so share one Chinese text, "ru_RU" gives "ru", and an empty tag gives "en".
QString detectLang(const QString& localeTag) {
  const QString tag = localeTag.toLower();
  if (tag.startsWith("zh")) return QStringLiteral("zh");
  if (tag.startsWith("ru")) return QStringLiteral("ru");
  return QStringLiteral("en");
}

// The order is that of the hash, not of the table above, so callers must not rely on it.
QStringList keys() { return table().keys(); }

}  // namespace BootErrorL10n
