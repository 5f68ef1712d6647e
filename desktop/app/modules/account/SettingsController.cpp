/*
 * Backs the settings page: it turns stored preferences, the server configuration and the
 * translations into texts for QML, and runs two network jobs, the update check and the log upload.
 * onInit must run before the page can rely on the change signals, since it connects them and
 * receives theme and autostart through ScreenHooks. The two methods ending in Later start the
 * coroutines under flows_; results come back as toasts or as updateOffered, whose map goes on to
 * acceptUpdate. Service, core logs and clipboard are reached through the replaceable functions
 * post, requestLogs and copyText.
 */
#include "app/modules/account/SettingsController.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

#include "app/config/Conf.h"
#include "app/core/async/Detached.h"
#include "app/core/net/NetErrors.h"
#include "app/core/services/ApiPaths.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/OfficialContact.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/modules/ScreenHooks.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/account/AccountScreens.h"
#include "app/modules/account/LegalTexts.h"
#include "app/global/manager/WebSocketManager.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/cache/Cache.h"
#include "app/utils/log/P.h"
#include "platform/autostart/LaunchAtStartup.h"

using account::Json;
using ctl::jget;
using ctl::jtext;

namespace {

// The home controller's control link to the core.
QCoro::Task<QString> homeLogs() {
  // Looked up at each call, so a home controller created after this page is still found. As this
  // is a coroutine, the exception below surfaces at the caller's co_await, where uploadLogs
  // catches it.
  HomeController* home = HomeController::to();
  if (!home || !home->ws) throw std::runtime_error("control link not open");
  co_return co_await home->ws->requestLogs();
}

// Gives an empty text when no AppController is registered, so callers need no null check.
QString confText(const char* key) {
  const AppController* app = AppController::to();
  return app ? app->getConf(QString::fromLatin1(key)).toString() : QString();
}

}  // namespace

SettingsController::SettingsController()
    : termsZh(legal::termsZh()),
      termsEn(legal::termsEn()),
      privacyZh(legal::privacyZh()),
      privacyEn(legal::privacyEn()),
      post(account::apiPost()),
      requestLogs(homeLogs),
      copyText([](const QString& t) {
        // The cast yields null when the process runs on a plain QCoreApplication, which has no
        // clipboard; copying then does nothing.
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
          app->clipboard()->setText(t);
      }) {}

void SettingsController::onInit() {
  // themeStr announces its changes through textsChanged, so a theme change has to be passed on.
  // The unique connection keeps a second onInit from doubling the signal.
  connect(this, &SettingsController::themeChanged, this, &SettingsController::textsChanged,
          Qt::UniqueConnection);
  connect(&TrLocale::instance(), &TrLocale::changed, this, &SettingsController::textsChanged,
          Qt::UniqueConnection);
  if (AppController* app = AppController::to())
    connect(app, &AppController::confChanged, this, &SettingsController::contactsChanged);
  // "APP_THEME" kept at "dark", launch at log-on pointed at this program and read.
  ScreenHooks::settingsOnInit(
      this,
      [this](const QString& theme) {
        // Assigned before the signal, because bindings read theme() again while it is being
        // emitted.
        theme_ = theme;
        emit themeChanged();
      },
      [this](bool on) { setAutoStart(on); });
  AccountScreens::instance().set(AccountScreens::Settings, this);
}

void SettingsController::onClose() { AccountScreens::instance().clear(AccountScreens::Settings, this); }

void SettingsController::setAutoStart(bool on) {
  // Emitted without comparing old and new: after a failed change the value may still be false
  // while the switch on screen already stands at on, and only the signal makes it read the value
  // again.
  autoStart_ = on;
  emit autoStartChanged();
}

void SettingsController::toggleAutoStart(bool on) {
  platform::LaunchAtStartup& l = ScreenHooks::launchAtStartup();
  if (!(on ? l.enable() : l.disable()))
    P::warning(QString("[settings] launch at log-on not turned ") + (on ? "on" : "off"));
  // The switch shows the state read back, also when the change failed.
  setAutoStart(l.isEnabled());
}

QString SettingsController::getThemeStr() const {
  // Only the exact text "light" gets the light label; any other value shows as dark.
  return Tr::t(theme_ == "light" ? "setting_themeList_light" : "setting_themeList_dark");
}

QString SettingsController::versionLine() const {
  // With version 1.2.0 and build 7 the line ends in ":1.2.0 (7)", with no blank after the colon.
  return Tr::t("setting_aup_version") + ":" + Conf::APP_VERSION + " (" + Conf::APP_BUILD_ID + ")";
}

void SettingsController::setTheme() {
  theme_ = QStringLiteral("dark");
  UiFeedback::instance().showBusy(QStringLiteral("loading..."));
  // Stored under the shared key prefix, as the language is in legalLanguage. The signal at the end
  // also refreshes themeStr through the connection made in onInit.
  Cache::P.saveDataNow(keyPrefix + "APP_THEME", "dark");
  // The client has one theme: applying it changes nothing on screen.
  UiFeedback::instance().closeBusy();
  emit themeChanged();
}

bool SettingsController::serviceTo() { return account::openWebAddress(confText("website"), "settings"); }

QString SettingsController::inviteText() const {
  const UserController* u = UserController::to();
  // Without a user controller the code part is left empty and the website part still appears. The
  // colon after "Code" is the full-width character.
  return confText("website") + QStringLiteral("  Code：") +
         (u ? jtext(u->getUser("iid", Json(""))) : QString());
}

void SettingsController::copyInvite() {
  copyText(inviteText());
  UiFeedback::instance().showSnackbar(QString(), Tr::t("general_copyOk"));
}

QString SettingsController::website() const { return OfficialContact::website().trimmed(); }
QString SettingsController::telegram() const { return OfficialContact::telegram(); }
QString SettingsController::telegramDisplay() const { return OfficialContact::telegramDisplay(telegram()); }

bool SettingsController::openSite() {
  // An address that OfficialContact cannot turn into a URI gives no value; the method then returns
  // false and opens nothing.
  const auto uri = OfficialContact::websiteUri(website());
  return uri && account::openWebAddress(uri->toString(), "settings");
}

bool SettingsController::openMessenger() {
  const auto uri = OfficialContact::telegramUri(telegram());
  return uri && account::openWebAddress(uri->toString(), "settings");
}

QString SettingsController::legalLanguage() {
  // A missing entry and an empty one are treated alike. Stored codes are normalised first because
  // termsText and privacyText compare only with the short forms "tw" and "cn".
  const QString stored = Cache::P.getDataNow(keyPrefix + "APP_LANGUAGE").value_or(QString());
  return stored.isEmpty() ? QStringLiteral("tw") : AppController::normalizeLanguageCode(stored);
}

QString SettingsController::termsText() const {
  const QString lang = legalLanguage();
  // "cn" shares the Traditional Chinese text, as there are just two versions; all other languages
  // read English.
  return lang == "tw" || lang == "cn" ? termsZh : termsEn;
}

QString SettingsController::privacyText() const {
  const QString lang = legalLanguage();
  // A local copy, so the member keeps the searched text and the next call picks up an address that
  // has changed in the configuration since.
  QString text = lang == "tw" || lang == "cn" ? privacyZh : privacyEn;
  return text.replace(QStringLiteral("zzzzzzzzzz"), confText("vpnemail"));
}

// ---- update check

QString SettingsController::latestText(const Json& reply) {
  // A reply with latest "2.4.0" and build 118 gives "2.4.0 (build 118)"; without a build it is
  // just "2.4.0".
  QString out = jtext(jget(reply, "latest"));
  const QString build = jtext(jget(reply, "build"));
  if (!build.isEmpty()) out += " (build " + build + ")";
  return out;
}

QString SettingsController::currentText() {
  return Conf::APP_VERSION + " (build " + Conf::APP_BUILD_ID + ")";
}

void SettingsController::checkUpdateLater() {
  flows_.run([this] { return checkUpdate(); }, "[settings] checkUpdate");
}

QCoro::Task<void> SettingsController::checkUpdate() {
  UiFeedback& ui = UiFeedback::instance();
  ui.showBusy(QStringLiteral("loading..."));
  std::exception_ptr failure;
  Json reply;
  try {
    reply = co_await post(services::ApiPaths::deviceCheckVersion, Json::object());
  } catch (...) {
    // Kept instead of handled here, so that the single closeBusy below serves success and failure
    // alike.
    failure = std::current_exception();
  }
  ui.closeBusy();
  if (failure) {
    P::warning("[settings] update check failed: " + async::failureText(failure));
    ui.toastError(QStringLiteral("檢查更新失敗"));
    co_return;
  }
  // Only a JSON true counts as an update. A missing field, 1 or the text "true" reads as already
  // up to date.
  const Json has = jget(reply, "hasUpdate");
  if (!(has.is_boolean() && has.get<bool>())) {
    ui.toastInfo(QStringLiteral("已是最新版本"));
    co_return;
  }
  // Absent links become empty texts, while "latest" and "build" go into the map as they came, null
  // included.
  const auto textOr = [&](const char* k) {
    const Json v = jget(reply, k);
    return v.is_null() ? Json("") : v;
  };
  const Json version{{"ver", jget(reply, "latest")},
                     {"build", jget(reply, "build")},
                     {"url", textOr("url")},
                     {"downurl", textOr("downurl")}};
  // The page may have closed while the request was running; once the flows are retired no offer is
  // sent.
  if (!flows_.retired())
    emit updateOffered(latestText(reply), currentText(), ctl::toVariant(version).toMap());
}

void SettingsController::acceptUpdate(const QVariantMap& version) {
  // Detached rather than run under flows_, because the navigation right after it replaces the
  // whole page stack and does not wait for the task.
  if (VpnController* vpn = VpnController::to())
    async::detach(vpn->setVersionData(ctl::fromVariant(version)), "[settings] setVersionData");
  Navigation::nested()->offAllNamed(QStringLiteral("/country"));
}

// ---- log upload

QString SettingsController::capLogs(const QString& logs) {
  // A log of 2,097,162 characters loses its first 10. The count is in QString units, not in bytes.
  return logs.size() > kMaxLogChars ? logs.right(kMaxLogChars) : logs;
}

void SettingsController::uploadLogsLater() {
  flows_.run([this] { return uploadLogs(); }, "[settings] uploadLogs");
}

QCoro::Task<void> SettingsController::uploadLogs() {
  // From the first co_await on, the body uses only locals, statics and singletons. A change must
  // keep it so, since a member read later could touch a destroyed controller.
  UiFeedback& ui = UiFeedback::instance();
  // The steps are taken from the controller now: the page may close during the upload.
  const account::Post send = post;
  const std::function<QCoro::Task<QString>()> readLogs = requestLogs;
  ui.showBusy(Tr::t("log_up"));
  std::optional<qint64> apiCode;
  std::exception_ptr failure;
  qint64 sent = -1;
  try {
    // Comes before the logs are read: if this request fails, the core is not asked and nothing is
    // uploaded.
    co_await send(services::ApiPaths::logAuth, Json::object());
    const QString logs = co_await readLogs();
    // A blank log takes the general failure path, so the user sees "log_no" and no upload is made.
    if (logs.trimmed().isEmpty()) throw std::runtime_error("empty logs");
    const QString capped = capLogs(logs);
    sent = capped.size();
    Json body = Json::object();
    body["logs"] = capped.toStdString();
    co_await send(services::ApiPaths::logUpload, std::move(body));
  } catch (const net::ApiException& e) {
    // Kept apart from other failures because the code picks the message: 20504 leads to "log_504",
    // any other code or exception to "log_no".
    apiCode = e.code;
  } catch (...) {
    failure = std::current_exception();
  }
  ui.closeBusy();
  if (apiCode || failure) {
    P::warning("[settings] log upload failed: " +
               (apiCode ? "code=" + QString::number(*apiCode) : async::failureText(failure)));
    ui.toastError(Tr::t(apiCode && *apiCode == kLogTimeoutCode ? "log_504" : "log_no"));
    co_return;
  }
  P::info("[settings] logs uploaded chars=" + QString::number(sent));
  ui.toastSuccess(Tr::t("log_ok"));
}
