/*
 * Turns loosely typed notice data into what the screens show, without keeping any state between
 * calls. Input of an unexpected type leads to an empty text, an empty list or a default instead of
 * an exception. The help functions build on each other: the category of an article decides the
 * chips, the chips decide whether a selection still counts, and that decides the filter.
 */
#include "app/modules/notice/NoticeTexts.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>
#include <cmath>

namespace notice {

namespace {

// A value that is neither text nor null is given as its JSON text, so a number 5 reads as "5" and
// can still be searched.
QString textOf(const Json& m, const char* key) {
  if (!m.is_object()) return QString();
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return QString();
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  return QString::fromStdString(it->dump());
}

const QString kFormat = QStringLiteral("yyyy-MM-dd HH:mm");

}  // namespace

QString formatTime(const Json& v) {
  // Whole numbers that passed through QML arrive as doubles.
  const bool whole = v.is_number_float() && std::isfinite(v.get<double>()) &&
                     v.get<double>() == std::floor(v.get<double>()) && std::fabs(v.get<double>()) < 1e13;
  if (v.is_number_integer() || whole) {
    // The size limit on whole doubles keeps this cast within the range of qint64. A value such as
    // 1.5 is not whole, is no string either, and ends as an empty text.
    const qint64 s = whole ? qint64(v.get<double>()) : v.get<qint64>();
    // The service's times use 0 for "none".
    if (s == 0) return QString();
    return QDateTime::fromSecsSinceEpoch(s).toLocalTime().toString(kFormat);
  }
  if (!v.is_string()) return QString();
  QString s = QString::fromStdString(v.get<std::string>()).trimmed();
  if (s.isEmpty()) return QString();
  // A blank between date and time is accepted as well as "T".
  static const QRegularExpression blank(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2}) (\\d)"));
  s.replace(blank, QStringLiteral("\\1T\\2"));
  // An offset without a colon ("+0800") reads like one with it.
  static const QRegularExpression shortOffset(QStringLiteral("([+-]\\d{2})(\\d{2})$"));
  // "2024-05-01T08:30:00+0800" becomes "...+08:00". The test for "T" keeps the pattern away from
  // texts without a time part.
  if (s.contains(QLatin1Char('T'))) s.replace(shortOffset, QStringLiteral("\\1:\\2"));
  QDateTime t = QDateTime::fromString(s, Qt::ISODateWithMs);
  if (!t.isValid()) t = QDateTime::fromString(s, Qt::ISODate);
  if (!t.isValid()) return QString();
  // With "Z" or an offset the instant is known: shown in local time like
  // every other service time. Without one it is the time it states.
  if (t.timeSpec() == Qt::UTC || t.timeSpec() == Qt::OffsetFromUTC || t.timeSpec() == Qt::TimeZone)
    t = t.toLocalTime();
  return t.toString(kFormat);
}

QString levelColor(const Json& level) {
  // Comparing as double lets 2 and 2.0 give the same colour; the text "2" is not a number and gets
  // the default.
  if (level.is_number()) {
    const double d = level.get<double>();
    if (d == 2) return QStringLiteral("#ffef5350");
    if (d == 1) return QStringLiteral("#ffffa726");
  }
  return QStringLiteral("#ff42a5f5");
}

QString badgeText(int count) {
  if (count <= 0) return QString();
  if (count >= 100) return QStringLiteral("99+");
  return QString::number(count);
}

const QStringList& helpCategories() {
  static const QStringList codes = {"general",    "account", "membership", "payment", "redeem",
                                    "connection", "device",  "security",   "other"};
  return codes;
}

QString categoryOf(const Json& article) {
  const QString c = textOf(article, "category").trimmed();
  return helpCategories().contains(c) ? c : QStringLiteral("other");
}

QStringList helpChips(const Json& articles) {
  QSet<QString> present;
  if (articles.is_array())
    for (const Json& a : articles) present.insert(categoryOf(a));
  // Walking the fixed list gives the order and drops duplicates: articles in redeem, general,
  // redeem give the chips general, redeem.
  QStringList out;
  for (const QString& c : helpCategories())
    if (present.contains(c)) out << c;
  return out;
}

QString effectiveCategory(const Json& articles, const QString& selected) {
  if (selected.isEmpty()) return QString();
  return helpChips(articles).contains(selected) ? selected : QString();
}

Json filterHelp(const Json& articles, const QString& category, const QString& search) {
  Json out = Json::array();
  if (!articles.is_array()) return out;
  // Resolved once, before the loop: a selection whose chip has gone becomes "" and shows every
  // category instead of an empty list.
  const QString cat = effectiveCategory(articles, category);
  const QString q = search.trimmed().toLower();
  for (const Json& a : articles) {
    if (!cat.isEmpty() && categoryOf(a) != cat) continue;
    if (!q.isEmpty()) {
      // The line breaks keep a one-line search from matching across two fields: title "vpn" and
      // summary "setup" do not match "vpnsetup".
      const QString hay = (textOf(a, "title") + QLatin1Char('\n') + textOf(a, "summary") + QLatin1Char('\n') +
                           textOf(a, "content"))
                              .toLower();
      if (!hay.contains(q)) continue;
    }
    out.push_back(a);
  }
  return out;
}

Json visibleBanners(const Json& banners) {
  Json out = Json::array();
  if (!banners.is_array()) return out;
  for (const Json& b : banners) {
    auto it = b.is_object() ? b.find("acked") : b.end();
    // Only the boolean true hides a banner; a missing flag, a 1 or an entry that is no object
    // leaves it in the strip.
    const bool acked = b.is_object() && it != b.end() && it->is_boolean() && it->get<bool>();
    if (!acked) out.push_back(b);
  }
  return out;
}

// Stepping past the end starts over: index 3 of 3 gives 0. An empty strip gives 0 too, so callers
// must check the count before using it.
int bannerIndex(int index, int count) { return (count <= 0 || index >= count || index < 0) ? 0 : index; }

}  // namespace notice
