/*
 * Checks that the translation tables agree with each other, with the keys used in the sources and
 * with the lookup order. One test compares key sets and placeholders across the locales, another
 * scans the source tree for literal keys, and the rest call translate, Tr and TableTranslator with
 * known keys. The tables are only read here, but the locale set through Tr is shared by the whole
 * process.
 */
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include "app/i18n/AppTranslation.h"

namespace {

// A set, so order and repeats do not matter: "Imported @count nodes" gives {count}. Without the
// Unicode option \w takes ASCII only, so a name ends where Chinese or Cyrillic text follows it
// directly.
QSet<QString> params(const QString& text) {
  QSet<QString> out;
  static const QRegularExpression re(QStringLiteral("@(\\w+)"));
  for (auto it = re.globalMatch(text); it.hasNext();) out << it.next().captured(1);
  return out;
}

TEST(Translations, EveryTableIsCompleteWithTheSameParameters) {
  const auto& tables = AppTranslation::translations();
  ASSERT_EQ(tables.keys().size(), 4);
  const auto& fallback = tables["zh_TW"];
  for (const char* k : {"home_http501", "home_http507", "home_http508", "home_http509", "splash_net_3"}) {
    EXPECT_TRUE(fallback.contains(k)) << k;
  }
  for (const QString& locale : AppTranslation::locales()) {
    const auto& table = tables[locale];
    // Set equality fails both for a key missing from this table and for one that zh_TW does not
    // have.
    EXPECT_EQ(QSet<QString>(table.keyBegin(), table.keyEnd()),
              QSet<QString>(fallback.keyBegin(), fallback.keyEnd()))
        << locale.toStdString();
    for (auto it = table.begin(); it != table.end(); ++it) {
      EXPECT_FALSE(it.value().trimmed().isEmpty()) << locale.toStdString() << " " << it.key().toStdString();
      EXPECT_EQ(params(it.value()), params(tables["en_US"].value(it.key())))
          << locale.toStdString() << " " << it.key().toStdString();
    }
  }
}

TEST(Translations, EveryKeyUsedInTheSourcesExists) {
  const QString root = qEnvironmentVariable("BRIMO_DESKTOP_SOURCE");
  ASSERT_FALSE(root.isEmpty());
  // Takes a key only when it is a complete quoted literal of letters, digits and underscores right
  // after the call: Tr::t("home_unit_minute") counts, Tr::t(invalid) does not.
  static const QRegularExpression use(
      QStringLiteral(R"re((?:qsTr|Tr::tp?|Tr\.tp|trKey)\(\s*(?:QStringLiteral\()?"([A-Za-z0-9_]+)")re"));
  // One table is enough here, as the completeness test holds the others to the same keys.
  const auto& table = AppTranslation::translations()["zh_TW"];
  int files = 0;
  QDirIterator it(root, {"*.cpp", "*.h", "*.qml"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (path.contains("/tests/")) continue;  // tests look up missing keys on purpose
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    ++files;
    const QString text = QString::fromUtf8(f.readAll());
    for (auto m = use.globalMatch(text); m.hasNext();) {
      const QString key = m.next().captured(1);
      EXPECT_TRUE(table.contains(key)) << key.toStdString() << " used in " << path.toStdString();
    }
  }
  // A root without any matching source would otherwise pass with nothing read.
  EXPECT_GT(files, 0);
}

// A locale whose table holds a key shows its own text, never zh_TW's.
TEST(Translations, EachLocaleFindsItsOwnText) {
  const auto& tables = AppTranslation::translations();
  for (const QString& locale : AppTranslation::locales()) {
    const auto& table = tables[locale];
    for (auto it = table.begin(); it != table.end(); ++it)
      ASSERT_EQ(AppTranslation::translate(it.key(), locale), it.value())
          << locale.toStdString() << " " << it.key().toStdString();
  }
  // The loop compares translate with the very tables it reads from, so only fixed texts can show
  // that a locale holds the wrong language.
  EXPECT_EQ(AppTranslation::translate("vip_novpn", "en_US"), "Non-member");
  EXPECT_EQ(AppTranslation::translate("vip_novpn", "zh_CN"), QString::fromUtf8("非会员"));
  EXPECT_EQ(AppTranslation::translate("vip_novpn", "zh_TW"), QString::fromUtf8("非會員"));
}

TEST(Translations, FallbackOrder) {
  const auto& tables = AppTranslation::translations();
  struct Case {
    const char* key;
    const char* locale;
    QString expected;
  };
  // en_GB has no table and takes en_US by language, de_DE matches no language and ends at zh_TW,
  // and an unknown key comes back as itself.
  const Case cases[] = {
      {"home_state_2", "en_US", "Connected"},
      {"home_state_2", "ru_RU", tables["ru_RU"]["home_state_2"]},
      {"home_state_2", "zh_CN", tables["zh_CN"]["home_state_2"]},
      {"home_state_2", "zh_HK", tables["zh_TW"]["home_state_2"]},  // two Chinese tables: the later one
      {"home_state_2", "en_GB", "Connected"},
      {"home_state_2", "de_DE", tables["zh_TW"]["home_state_2"]},
      {"no_such_key", "en_US", "no_such_key"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AppTranslation::translate(c.key, c.locale), c.expected) << c.key << " " << c.locale;
}

TEST(Translations, Parameters) {
  struct Case {
    const char* key;
    TrParams params;
    const char* expected;
  };
  const Case cases[] = {
      {"subscription_import_success", {{"count", "3"}}, "Imported 3 nodes"},
      {"subscription_import_success", {{"absent", "x"}}, "Imported @count nodes"},
      {"subscription_sync_success",
       {{"added", "1"}, {"updated", "2"}, {"removed", "0"}},
       "Subscription synced: added 1, updated 2, removed 0"},
      {"redeem_usage_sequence", {{"sequence", "4"}}, "Use #4"},
  };
  for (const Case& c : cases) EXPECT_EQ(AppTranslation::translate(c.key, "en_US", c.params), c.expected);
  Tr::setLocale("en_US");
  EXPECT_EQ(Tr::t("splash_net_3"), "Network unavailable, retrying...");
  EXPECT_EQ(TableTranslator().translate("ctx", "home_unit_minute"), "min");
  // An empty locale selects the fallback, which also stays set for tests that run after this one.
  Tr::setLocale("");
  EXPECT_EQ(Tr::locale(), "zh_TW");
}

}  // namespace
