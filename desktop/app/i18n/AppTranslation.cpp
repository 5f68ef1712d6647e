/*
 * Looks up interface texts by key and locale, and holds the current locale. The tables are read
 * once from a JSON resource on first use and shared by all lookups. Tr::t, Tr::tp and the Qt
 * translator all end in AppTranslation::translate, which falls back step by step to the key
 * itself. Changing the locale only signals; texts already fetched stay as they were.
 */
#include "app/i18n/AppTranslation.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

const QStringList& AppTranslation::locales() {
  static const QStringList l = {"zh_CN", "en_US", "ru_RU", "zh_TW"};
  return l;
}

const QHash<QString, QHash<QString, QString>>& AppTranslation::translations() {
  static const QHash<QString, QHash<QString, QString>> tables = [] {
    // Registers the resource explicitly, as the linker may drop it when it sits in a static
    // library.
    Q_INIT_RESOURCE(i18n);
    QHash<QString, QHash<QString, QString>> t;
    for (const QString& l : locales()) t.insert(l, {});
    QFile f(QStringLiteral(":/brimo/i18n/translations.json"));
    // Without the file every table stays empty, and translate returns the keys.
    if (!f.open(QIODevice::ReadOnly)) return t;
    const QJsonObject all = QJsonDocument::fromJson(f.readAll()).object();
    for (auto it = all.begin(); it != all.end(); ++it) {
      const QJsonObject texts = it.value().toObject();
      for (const QString& l : locales()) {
        // A missing text is left out, not stored empty, so the fallbacks in translate can take
        // over.
        if (texts.contains(l)) t[l].insert(it.key(), texts.value(l).toString());
      }
    }
    return t;
  }();
  return tables;
}

QString AppTranslation::translate(const QString& key, const QString& locale) {
  const auto& tables = translations();
  const auto exact = tables.constFind(locale);
  if (exact != tables.constEnd() && exact->contains(key)) return exact->value(key);
  const QString lang = locale.section('_', 0, 0);
  QString sameLanguage;
  bool found = false;
  // There is no break, so the last match in locales() order wins: "zh_HK" takes the zh_TW text
  // over the zh_CN one.
  for (const QString& l : locales()) {
    if (l.section('_', 0, 0) != lang) continue;
    const auto& table = tables[l];
    if (table.contains(key)) {
      sameLanguage = table.value(key);
      found = true;
    }
  }
  if (found) return sameLanguage;
  const auto& fallback = tables[Tr::kFallbackLocale];
  if (fallback.contains(key)) return fallback.value(key);
  return key;
}

QString AppTranslation::translate(const QString& key, const QString& locale, const TrParams& params) {
  QString text = translate(key, locale);
  // Replaces every "@name" in turn, working on the result of the replacements before it.
  for (const auto& [name, value] : params) text.replace('@' + name, value);
  return text;
}

TrLocale& TrLocale::instance() {
  // Never deleted, so it stays valid while other statics are destroyed at exit.
  static TrLocale* l = new TrLocale;
  return *l;
}

namespace Tr {
namespace {
QString& current() {
  static QString l = kFallbackLocale;
  return l;
}
}  // namespace

void setLocale(const QString& locale) {
  const QString next = locale.isEmpty() ? kFallbackLocale : locale;
  if (next == current()) return;
  // Stored before the signal, so that slots already read the new locale.
  current() = next;
  emit TrLocale::instance().changed();
}
QString locale() { return current(); }
QString t(const QString& key) { return AppTranslation::translate(key, current()); }
QString tp(const QString& key, const TrParams& params) {
  return AppTranslation::translate(key, current(), params);
}
}  // namespace Tr

// The source text serves as the key; context, disambiguation and plural count are ignored.
QString TableTranslator::translate(const char*, const char* sourceText, const char*, int) const {
  return Tr::t(QString::fromUtf8(sourceText));
}
