#include "app/modules/notice/NotifyRender.h"

#include <QUrl>
#include <cmath>
#include <QUrlQuery>

#include "app/i18n/AppTranslation.h"
#include "app/routes/AppPages.h"
#include "app/utils/log/P.h"
#include "app/utils/text/JsonText.h"
#include "platform/urlopen/UrlOpener.h"

namespace notice {

namespace {

// The pointer refers into m and is valid only while m lives unchanged. Null means no such key or
// no object; a key holding JSON null still gives a pointer.
const Json* member(const Json& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

// A non-empty text entry of an object, or none.
std::optional<QString> entry(const Json& v, const QString& key) {
  auto it = v.find(key.toStdString());
  // An empty text counts as missing, so the caller goes on to its next locale.
  if (it == v.end() || !it->is_string()) return std::nullopt;
  QString s = QString::fromStdString(it->get<std::string>());
  if (s.isEmpty()) return std::nullopt;
  return s;
}

// Link text for logs: scheme and host only, never a query that may carry ids.
QString linkForLog(const QString& link) {
  const QUrl u(link.trimmed());
  if (!u.isValid() || u.scheme().isEmpty()) return QStringLiteral("<unparsed>");
  return u.scheme() + QStringLiteral("://") + u.host();
}

}  // namespace

std::optional<qint64> integerId(const Json& notice) {
  const Json* v = member(notice, "id");
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<qint64>();
  // Numbers that passed through QML arrive as doubles.
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 9e15 lies just under 2^53, below which a double holds whole numbers exactly, and well inside
    // qint64: 42.0 gives 42, while 42.5 gives none.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) return qint64(d);
    return std::nullopt;
  }
  if (v->is_string()) {
    bool ok = false;
    // ok is false for empty text, for text such as "12a" and on 64-bit overflow; the id is then
    // none.
    const qint64 n = QString::fromStdString(v->get<std::string>()).toLongLong(&ok);
    if (ok) return n;
  }
  return std::nullopt;
}

QString NotifyRender::_locale() {
  const QString l = Tr::locale();
  return l.isEmpty() ? QStringLiteral("zh_TW") : l;
}

QString NotifyRender::_interpolate(QString templ, const Json& data) {
  if (!data.is_object()) return templ;
  // With {"remaining": "1.2 GB"}, "{remaining} left" becomes "1.2 GB left"; a placeholder without
  // an entry stays as written.
  for (auto it = data.begin(); it != data.end(); ++it)
    templ.replace(QLatin1Char('{') + QString::fromStdString(it.key()) + QLatin1Char('}'),
                  text::jsonText(it.value()));
  return templ;
}

QString NotifyRender::_pickLocaleString(const Json& v, const std::optional<QString>& fallback) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (!v.is_object()) return QString();
  const QString l = _locale();
  const bool zhCN = l == QLatin1String("zh_CN");
  // For en_US the order is en_US, en, then the notice's default language; for zh_CN it is zh_CN,
  // cn, zh, zh_TW, then the default language.
  if (auto s = entry(v, l)) return *s;
  if (zhCN)
    if (auto s = entry(v, QStringLiteral("cn"))) return *s;
  if (l.contains(QLatin1Char('_')))
    if (auto s = entry(v, l.section(QLatin1Char('_'), 0, 0))) return *s;
  if (zhCN)
    if (auto s = entry(v, QStringLiteral("zh_TW"))) return *s;
  if (auto s = entry(v, fallback.value_or(QStringLiteral("zh_TW")))) return *s;
  // ordered_json keeps insertion order, so the last resort is the first non-empty text as listed
  // in the object.
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->is_string() && !it->get<std::string>().empty())
      return QString::fromStdString(it->get<std::string>());
  return QString();
}

QString NotifyRender::pick(const Json& notice, const char* suffix, const char* key) {
  const Json* k = member(notice, "i18n_key");
  const QString name = k ? text::jsonText(*k) : QString();
  if (!name.isEmpty()) {
    const QString trKey = QStringLiteral("notification_") + name + QLatin1String(suffix);
    const QString t = Tr::t(trKey);
    // A result equal to the key is taken as no translation, and the notice's own text is used
    // instead.
    if (!t.isEmpty() && t != trKey) {
      const Json* data = member(notice, "data");
      return _interpolate(t, data ? *data : Json());
    }
  }
  const Json* value = member(notice, key);
  if (!value) return QString();
  const Json* lang = member(notice, "default_lang");
  std::optional<QString> fallback;
  // JSON null counts as no default language, which leaves zh_TW as the named choice.
  if (lang && !lang->is_null()) fallback = text::jsonText(*lang);
  return _pickLocaleString(*value, fallback);
}

QString NotifyRender::title(const Json& notice) { return pick(notice, "_title", "title"); }
QString NotifyRender::content(const Json& notice) { return pick(notice, "_content", "content"); }

bool NotificationAction::isInternal(const QString& link) {
  return link.trimmed().toLower().startsWith(QLatin1String("app://"));
}

QString NotificationAction::actionLabelKey(const QString& link) {
  return isInternal(link) ? QStringLiteral("notify_action_view") : QStringLiteral("notify_action_open");
}

QString NotificationAction::internalRoute(const QString& link) {
  const QUrl u(link.trimmed(), QUrl::StrictMode);
  if (!u.isValid() || u.scheme().toLower() != QLatin1String("app")) return QString();
  static const QHash<QString, QString> table = {
      {"home", "/country"},    {"nodes", "/country"},        {"membership", "/userinfo"},
      {"purchase", "/market"}, {"orders", "/order_history"}, {"notifications", "/notify_center"},
      {"account", "/account"}, {"redeem", "/redeem"},
  };
  const QString host = u.host().toLower();
  QString route = table.value(host);  // not const: returned by move
  if (route.isEmpty()) return QString();
  if (host == QLatin1String("redeem")) {
    const QString tab = QUrlQuery(u).queryItemValue(QStringLiteral("tab"), QUrl::FullyDecoded).toLower();
    // Encoded, so that the value stays one parameter of the route.
    if (!tab.isEmpty())
      return route + QStringLiteral("?tab=") + QString::fromLatin1(QUrl::toPercentEncoding(tab));
  }
  return route;
}

bool NotificationAction::_openInternal(const QString& route) {
  Navigation::toNamed(route);
  return true;
}

bool NotificationAction::open(const QString& rawLink) {
  const QString link = rawLink.trimmed();
  if (link.isEmpty()) return false;
  if (isInternal(link)) {
    const QString route = internalRoute(link);
    if (route.isEmpty()) {
      P::warning(QStringLiteral("[notify] link to an unknown page ignored: ") + linkForLog(link));
      return false;
    }
    return _openInternal(route);
  }
  const QUrl u(link, QUrl::StrictMode);
  const QString scheme = u.scheme().toLower();
  if (!u.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      u.host().isEmpty()) {
    P::warning(QStringLiteral("[notify] link ignored (only app, http and https open): ") + linkForLog(link));
    return false;
  }
  return platform::openUrl(u);
}

}  // namespace notice
