/*
 * Holds application-wide settings in memory, backed by cache entries under a common prefix, and
 * announces changes through Qt signals. onInit loads the stored language and transport, then
 * registers the object as sync target, through which configuration and version maps arrive.
 * Setters and loaders compare with the current value before signalling, except for the
 * configuration and version maps, which signal at each update. Tray and window work goes through
 * optional hooks, tested for presence before each call. Language codes are reduced to "cn", "tw",
 * "ru" or "us" before they are kept, and turned into locale names only for display.
 */
#include "app/global/controller/AppController.h"

#include "app/utils/text/JsonText.h"

#include <QLocale>
#include <stdexcept>

#include "app/core/async/Detached.h"
#include "app/core/events/Poll.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/ui/UiShell.h"
#include "app/utils/storage/DeviceId.h"
#include "app/global/controller/data/utils/processor.h"
#include "app/i18n/AppTranslation.h"
#include "app/utils/cache/Cache.h"
#include "app/utils/log/P.h"
#include "app/utils/text/Text.h"

AppShellHooks& AppShellHooks::instance() {
  static AppShellHooks h;
  return h;
}

// The system locale serves until onInit reads the stored choice. The connection turns a change of
// display locale into languageChanged; setLanguage relies on that to avoid a second signal.
AppController::AppController() {
  language_ = normalizeLanguageCode(QLocale::system().name());
  // Texts built from the language (its label, the status texts) follow the display locale.
  connect(&TrLocale::instance(), &TrLocale::changed, this, &AppController::languageChanged);
}
// Withdraws only its own registration, so a controller that has registered since is left in place.
AppController::~AppController() {
  if (events::SyncTargets::app() == this) events::SyncTargets::setApp(nullptr);
}

AppController* AppController::to() { return Get::find<AppController>(); }

// Registration as sync target comes last, so maps pushed through it arrive after the stored
// language and transport are loaded.
void AppController::onInit() {
  UiShell::instance().setContextObject("AppController", this);
  AppShellHooks& h = AppShellHooks::instance();
  if (h.trayInit) h.trayInit();
  if (h.windowInit) h.windowInit();
  initLanguage();
  initTcporUdp();
  events::SyncTargets::setApp(this);
}

void AppController::onClose() {
  UiShell::instance().setContextObject("AppController", nullptr);
  _stopTrayBlink();
  if (AppShellHooks::instance().trayDispose) AppShellHooks::instance().trayDispose();
  if (events::SyncTargets::app() == this) events::SyncTargets::setApp(nullptr);
}

// ---- device id

QString AppController::deviceIdNow() {
  QString id = storage::AppDeviceId::instance().getDeviceId();
  // deviceId_ is only a copy for the property and stays empty until the first call here. The log
  // gets a shortened id.
  if (id != deviceId_) {
    deviceId_ = id;
    P::info("[AppController] device id " + text::shortId(id));
    emit deviceIdChanged();
  }
  return id;
}

QCoro::Task<QString> AppController::getDeviceId() { co_return deviceIdNow(); }

// ---- server configuration

QCoro::Task<void> AppController::setConf(const Json& given) {
  // The stored map is the base when there is one, otherwise the map in memory. Given members
  // replace members of the same name and the rest stay: {"a":1,"b":2} with {"b":3} gives
  // {"a":1,"b":3}. The merge is one level deep, so a nested map is replaced whole.
  Json base = conf_;
  if (const auto stored = Cache::P.getDataNow(keyPrefix + "DD_CONF"); stored && !stored->isEmpty()) {
    base = ::text::parseJson<Json>(stored->toStdString());
    // Thrown before conf_, the store or the signal is touched, so the earlier configuration stays
    // in force and the awaiting caller gets the error.
    if (!base.is_object()) throw std::runtime_error("stored DD_CONF is not a JSON map");
  }
  Json merged = base;
  if (given.is_object())
    for (auto it = given.begin(); it != given.end(); ++it) merged[it.key()] = it.value();
  try {
    Cache::P.saveDataNow(keyPrefix + "DD_CONF", QString::fromStdString(merged.dump()));
  } catch (const std::exception& e) {
    // A failed write does not stop the update: the merged map still applies to this run, it just
    // may not be there in the next.
    P::warning(QString("[AppController] conf not stored: ") + e.what());
  }
  conf_ = merged;
  emit confChanged();
  auto shown = [&merged](const char* k) {
    const Json v = ctl::jget(merged, k);
    return v.is_null() ? QStringLiteral("null") : ctl::jtext(v);
  };
  P::info("[AppController] conf updated: private_node_entry=" + shown("private_node_entry") +
          " private_node_entry_network=" + shown("private_node_entry_network"));
  co_return;
}

QCoro::Task<void> AppController::setVersion(const Json& version) {
  // Replaces the earlier map instead of merging into it; anything that is not a map leaves an
  // empty one.
  versionInfo_ = version.is_object() ? version : Json::object();
  emit versionInfoChanged();
  co_return;
}

ctl::Json AppController::confValue(const QString& key) const {
  return ctl::jget(conf_, key.toStdString().c_str());
}

// Absent and null members both come back as empty text, so QML does not see undefined.
QVariant AppController::getConf(const QString& key) const {
  const Json v = confValue(key);
  return v.is_null() ? QVariant(QString()) : ctl::toVariant(v);
}

// On for 1, for a number such as 1.7 whose integer part is 1, and for the text " 1 "; an absent
// member is off.
bool AppController::_confSwitch(const QString& key) const { return ctl::numOrText(confValue(key), 1); }

QVariantMap AppController::confMap() const { return ctl::toVariant(conf_).toMap(); }
QVariantMap AppController::versionInfoMap() const { return ctl::toVariant(versionInfo_).toMap(); }

QVariant AppController::getDevice(const QString& key) const {
  const Json v = ctl::jget(deviceInfo_, key.toStdString().c_str());
  return v.is_null() ? QVariant(0) : ctl::toVariant(v);
}

// ---- language and theme

QString AppController::normalizeLanguageCode(const Json& value) {
  return normalizeLanguageCode(value.is_null() ? QString() : ctl::jtext(value));
}

// Case and separator are evened out first: "zh-Hant-HK" becomes "zh_hant_hk" and gives "tw". Bare
// "zh" counts as "cn", and whatever matches nothing, empty text included, ends as "us". The four
// results map to themselves, so normalizing twice is harmless, and callers do so.
QString AppController::normalizeLanguageCode(const QString& value) {
  const QString l = value.trimmed().replace('-', '_').toLower();
  if (l == "ru" || l.startsWith("ru_")) return "ru";
  for (const char* p : {"zh_cn", "zh_sg", "zh_my", "zh_hans", "zh_chs"})
    if (l.startsWith(p)) return "cn";
  if (l == "cn" || l == "zh" || l.contains("_hans")) return "cn";
  if (l == "tw") return "tw";
  for (const char* p : {"zh_tw", "zh_hk", "zh_mo", "zh_hant", "zh_cht"})
    if (l.startsWith(p)) return "tw";
  if (l.contains("_hant")) return "tw";
  return "us";
}

QString AppController::localeForLanguage(const QString& value) {
  const QString c = normalizeLanguageCode(value);
  if (c == "cn") return "zh_CN";
  if (c == "tw") return "zh_TW";
  if (c == "ru") return "ru_RU";
  return "en_US";
}

QString AppController::getPlatLoca() const {
  return normalizeLanguageCode(platformLocale ? platformLocale() : QLocale::system().name());
}

// A stored choice wins over the platform. The fallback is not written back, so without a choice
// the language keeps following the platform. Stored text that is not recognised gives "us", not
// the platform's language.
void AppController::initLanguage() {
  const auto stored = Cache::P.getDataNow(keyPrefix + "APP_LANGUAGE");
  const QString next = stored && !stored->isEmpty() ? normalizeLanguageCode(*stored) : getPlatLoca();
  if (next != language_) {
    language_ = next;
    emit languageChanged();
  }
}

QString AppController::getLanguage() {
  initLanguage();
  return localeForLanguage(language_);
}

// The argument is taken by value because chooseLanguage detaches the task, which may outlive the
// caller's string.
QCoro::Task<void> AppController::setLanguage(QString language) {
  const QString code = normalizeLanguageCode(language);
  if (code != language_) {
    language_ = code;
    // The display switches with the language, so that nothing redraws in
    // the earlier locale while the choice is being stored.
    const QString before = Tr::locale();
    // language_ is already set, so slots that run on the locale change read the new code. If the
    // locale moved, the connection made in the constructor has announced it; the explicit signal
    // covers a locale that stayed the same.
    UiShell::instance().setLocale(localeForLanguage(code));
    if (Tr::locale() == before) emit languageChanged();
  }
  // Runs even when the code did not change, so confirming the platform's language turns it into a
  // stored choice.
  co_await ctl::Pr::setLanguage(code);
}

void AppController::chooseLanguage(const QString& language) {
  async::detach(setLanguage(language), "[AppController] setLanguage");
}

QString AppController::getLanguageStr() const {
  const QString c = normalizeLanguageCode(language_);
  if (c == "tw") return Tr::t("setting_i18n_tw");
  if (c == "cn") return Tr::t("setting_i18n_cn");
  if (c == "ru") return Tr::t("setting_i18n_ru");
  return Tr::t("setting_i18n_en");
}

// Any stored text that is not empty is taken as it is; only an absent or empty entry means "TCP".
void AppController::initTcporUdp() {
  const auto stored = Cache::P.getDataNow(keyPrefix + "APP_TCPORUDP");
  const QString next = stored && !stored->isEmpty() ? *stored : QStringLiteral("TCP");
  if (next != tcpOrUdp_) {
    tcpOrUdp_ = next;
    emit tcpOrUdpChanged();
  }
}

QString AppController::getTheme() {
  // An absent entry reads as empty text and is therefore written too; an entry already at "dark"
  // costs no write.
  if (Cache::P.getDataNow(keyPrefix + "APP_THEME").value_or(QString()) != "dark")
    Cache::P.saveDataNow(keyPrefix + "APP_THEME", "dark");
  return theme();
}

// ---- tray and poll

void AppController::_stopTrayBlink() {
  if (trayBlinking_) {
    trayBlinking_ = false;
    emit trayBlinkingChanged();
  }
}

void AppController::vpnStatus(int status) {
  _stopTrayBlink();
  // Only status 2 gives the connected look; every other value shows as not connected.
  if (AppShellHooks::instance().traySetConnected) AppShellHooks::instance().traySetConnected(status == 2);
}

void AppController::toHeadbeat() {
  async::detach(events::PollService::instance().start(), "[AppController] toHeadbeat");
}
