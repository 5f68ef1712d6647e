/*
 * Turns a result code into what the user sees or what goes to the debug log. handle looks the code
 * up in a fixed table and passes the text to the installed StatusFeedback, or to qDebug when there
 * is none. The scheduled functions prevent double messages: add hands out a ticket, take claims it
 * just before the message is shown, and handle calls shownNow to drop a waiting copy. This state
 * is shared and has no lock, so the calls belong on one thread.
 */
#include "app/core/services/StatusCodeCenter.h"

#include <QDebug>
#include <QHash>

#include "app/core/services/ScheduledCodes.h"
#include "app/i18n/AppTranslation.h"

namespace services {

namespace scheduled {
namespace {
struct Pending {
  quint64 ticket;
  qint64 code;
  QString message;
};
// Bounded by what one turn of the event loop schedules; cleared as shown.
std::vector<Pending>& pending() {
  static std::vector<Pending> p;
  return p;
}
quint64 gNextTicket = 0;
bool gShowingScheduled = false;  // take() said yes: the next handle() is that message
}  // namespace

quint64 add(const net::ApiException& e) {
  // Tickets start at 1, so 0 can stand for no ticket.
  pending().push_back({++gNextTicket, e.code, e.message});
  return gNextTicket;
}

bool take(quint64 ticket) {
  auto& p = pending();
  for (auto it = p.begin(); it != p.end(); ++it) {
    if (it->ticket != ticket) continue;
    p.erase(it);
    // The caller has to pass the message to handle() right after a true result. Otherwise the flag
    // stays set, and the next unrelated handle() leaves its own scheduled copy in place.
    gShowingScheduled = true;
    return true;
  }
  return false;
}

void shownNow(const net::ApiException& e) {
  // A claimed message has already left the list, so no search is made. If tickets 1 and 2 carry
  // the same code and message, showing ticket 1 must not remove ticket 2, which a search would do.
  if (gShowingScheduled) {
    gShowingScheduled = false;
    return;
  }
  auto& p = pending();
  for (auto it = p.begin(); it != p.end(); ++it) {
    // Compares code and message because the exception carries no ticket. One match is removed per
    // call, so a second equal entry stays scheduled.
    if (it->code != e.code || it->message != e.message) continue;
    p.erase(it);
    return;
  }
}
}  // namespace scheduled

namespace {
StatusFeedback* gFeedback = nullptr;
std::function<QString(const QString&)> gTr;
std::function<void()> gSelectAuto;

QString tr(const QString& key) { return gTr ? gTr(key) : Tr::t(key); }

using B = StatusCodeCenter::Behaviour;
using E = StatusCodeCenter::Entry;

// Built on the first lookup. It holds translation keys, not translated text, so a translator
// installed later still takes effect.
const QHash<qint64, E>& table() {
  static const QHash<qint64, E> t = [] {
    QHash<qint64, E> m;
    // ov entries show a translated key, msg entries the text the server sent.
    auto ov = [&m](qint64 code, const char* key) { m.insert(code, E{B::overlay, key, true, false}); };
    auto msg = [&m](qint64 code) { m.insert(code, E{B::overlay, {}, false, true}); };
    m.insert(0, E{B::nothing, {}});
    m.insert(10002, E{B::debugLine, "bad request"});
    m.insert(10003, E{B::debugLine, "replay blocked"});
    m.insert(10004, E{B::snackbar, "Device time incorrect"});
    for (qint64 c : {10010, 10011, 10012}) m.insert(c, E{B::snackbar, "Login expired"});
    ov(11001, "userinfo_delerr");
    ov(11002, "account_delerr");
    for (qint64 c : {11101, 11102, 11104, 11105, 11106, 11107, 11108, 111013}) msg(c);
    ov(13002, "uppassword_exerr");
    ov(13003, "userinfo_delerr");
    ov(36501, "home_http501");
    ov(36502, "home_http502");
    ov(36503, "home_http503");
    ov(36504, "home_http504");
    ov(36505, "home_http505");
    ov(36506, "loading_http506");
    ov(36507, "home_http507");
    ov(36508, "home_http508");
    ov(36509, "home_http509");
    ov(36513, "traffic_quota_exhausted");
    ov(60002, "login_dia_user_pass");
    ov(60009, "login_dia_login_err");
    ov(60021, "login_dia_login_err_user");
    ov(60022, "login_dia_login_err_user");
    ov(60024, "login_dia_login_err_pass");
    ov(60031, "auth_channel_not_allowed");
    ov(70002, "reg_r4");
    ov(70003, "reg_r8");
    ov(70020, "reg_r8");
    ov(70040, "reg_r10");
    ov(70041, "auth_channel_register_disabled");
    const char* redeem[] = {"redeem_code_required",
                            "redeem_code_invalid",
                            "redeem_code_not_started",
                            "redeem_code_expired",
                            "redeem_code_used_up",
                            "redeem_code_already_used",
                            "redeem_code_no_reward",
                            "redeem_code_group_not_allowed",
                            "redeem_code_config_invalid",
                            "redeem_code_member_denied",
                            "redeem_code_member_not_allowed",
                            "redeem_code_group_denied",
                            "redeem_code_related_account_denied",
                            "redeem_request_invalid",
                            "redeem_request_in_progress",
                            "redeem_too_many_attempts",
                            "redeem_code_owner_only",
                            "redeem_code_type_invalid",
                            "redeem_usage_details_unavailable"};
    // The position in the array fixes the code: index 0 is 90011 and index 18 is 90029. A key
    // inserted in the middle shifts the codes after it, and the bound 19 must match the array's
    // length.
    for (int i = 0; i < 19; ++i) ov(90011 + i, redeem[i]);
    return m;
  }();
  return t;
}
}  // namespace

// The pointer is kept but not owned, so the object must outlive its use here or be replaced by a
// call with nullptr.
void StatusCodeCenter::setFeedback(StatusFeedback* feedback) { gFeedback = feedback; }
void StatusCodeCenter::setTranslator(std::function<QString(const QString&)> t) { gTr = std::move(t); }
void StatusCodeCenter::setSelectAutomaticNode(std::function<void()> select) {
  gSelectAuto = std::move(select);
}

StatusCodeCenter::Entry StatusCodeCenter::lookup(qint64 code) {
  auto it = table().constFind(code);
  if (it != table().constEnd()) return *it;
  // A code missing from the table still reaches the user, as a snackbar with the server's message.
  return Entry{B::snackbar, {}, false, true};
}

void StatusCodeCenter::_showToast(const QString& text) {
  if (text.isEmpty()) return;
  if (gFeedback)
    gFeedback->snackbar(QString(), text);
  else
    qDebug().noquote() << "[snackbar]" << text;
}

void StatusCodeCenter::_logSilent(const QString& text) {
  if (gFeedback)
    gFeedback->debugLine("[StatusCodeCenter] " + text);
  else
    qDebug().noquote() << "[StatusCodeCenter]" << text;
}

void StatusCodeCenter::_handleAuthExpired() { _showToast("Login expired"); }

void StatusCodeCenter::handle(const net::ApiException& e) {
  // Runs before the early returns below so that the flag set by take() is cleared for silent codes
  // too.
  scheduled::shownNow(e);
  const Entry entry = lookup(e.code);
  switch (entry.behaviour) {
    case B::nothing: return;
    case B::debugLine: _logSilent(entry.text); return;
    case B::snackbar:
      // These three codes get their text from _handleAuthExpired, not from the table, so new
      // wording has to go there.
      if (e.code >= 10010 && e.code <= 10012) return _handleAuthExpired();
      if (entry.serverMessage) return _showToast(e.message.isEmpty() ? QString("Unknown error") : e.message);
      return _showToast(entry.text);
    case B::overlay: {
      if (e.code == 36509 && gSelectAuto) gSelectAuto();
      // The server's message comes before the key: 11101 shows e.message, while 36513 shows the
      // translation of "traffic_quota_exhausted".
      const QString text = entry.serverMessage ? e.message : (entry.translated ? tr(entry.text) : entry.text);
      if (gFeedback)
        gFeedback->errorOverlay(text);
      else
        qDebug().noquote() << "[overlay]" << text;
      return;
    }
  }
}

}  // namespace services

namespace services {
// Has to stay in this source file, because tr and the translator it reads are not visible outside
// it.
QString translate(const QString& key) { return tr(key); }
}  // namespace services
