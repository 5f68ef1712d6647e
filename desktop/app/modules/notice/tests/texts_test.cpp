// The information centre's rules: time texts at UTC+8, level colours, badge
// texts, help categories, chips and search, and the banner strip's index.
#include <gtest/gtest.h>

#include <time.h>

#include <QByteArray>

#include "app/modules/notice/NoticeTexts.h"

using notice::Json;

// Makes failed comparisons show the QString's text. inline allows the same definition to appear in
// several test sources linked into one program.
inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }

namespace {

// Sets TZ for one test and restores it afterwards. tzset has to follow each change so that the C
// library's local-time functions take up the new zone.
struct TzScope {
  explicit TzScope(const char* tz) : was(qgetenv("TZ")) {
    qputenv("TZ", tz);
    tzset();
  }
  ~TzScope() {
    // qgetenv returns an empty array for an unset variable. Removing TZ then matters, because a TZ
    // that is set but empty means UTC, not the system's zone.
    if (was.isEmpty())
      qunsetenv("TZ");
    else
      qputenv("TZ", was);
    tzset();
  }
  QByteArray was;
};

TEST(NoticeTexts, TimeTextsAtUtcPlus8) {
  // POSIX zone strings count westward, so "CST-8" is eight hours ahead of UTC.
  TzScope tz("CST-8");
  struct Case {
    Json value;
    const char* want;
  };
  // Times with an offset are converted: 10:00 at +02:00 is 08:00 UTC and so 16:00 here, and 23:30
  // at -01:00 is 00:30 UTC on the next day, which moves the result into 2025. Unparsable text,
  // null, 0, a fraction and an array all give an empty text.
  const std::vector<Case> cases = {
      {1700000000, "2023-11-15 06:13"},    // 22:13:20 UTC
      {1700000000.0, "2023-11-15 06:13"},  // as numbers come back from QML
      {"2024-05-01T10:00:00Z", "2024-05-01 18:00"},
      {"2024-05-01T10:00:00.250Z", "2024-05-01 18:00"},
      {"2024-05-01T10:00:00+02:00", "2024-05-01 16:00"},
      {"2024-05-01T10:00:00+0800", "2024-05-01 10:00"},
      {"2024-05-01T10:00:00", "2024-05-01 10:00"},  // no zone: the time it states
      {"2024-05-01 10:00:00", "2024-05-01 10:00"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01 08:30"},
      {" 2024-05-01T10:00:00Z ", "2024-05-01 18:00"},
      {"yesterday", ""},
      {"", ""},
      {nullptr, ""},
      {0, ""},
      {1.5, ""},
      {Json::array({1}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(notice::formatTime(c.value), c.want) << c.value.dump();
}

TEST(NoticeTexts, LevelColoursAndBadges) {
  // Only the numbers 1 and 2, the latter also as 2.0, have colours of their own here; null, 3 and
  // the string "2" get the default.
  EXPECT_EQ(notice::levelColor(Json()), "#ff42a5f5");
  EXPECT_EQ(notice::levelColor(2), "#ffef5350");
  EXPECT_EQ(notice::levelColor(2.0), "#ffef5350");
  EXPECT_EQ(notice::levelColor(1), "#ffffa726");
  EXPECT_EQ(notice::levelColor(3), "#ff42a5f5");
  EXPECT_EQ(notice::levelColor("2"), "#ff42a5f5");
  // Zero and below show no badge, and the cap begins at 100: 99 is still written out.
  for (auto [n, text] : std::vector<std::pair<int, const char*>>{
           {-1, ""}, {0, ""}, {1, "1"}, {7, "7"}, {99, "99"}, {100, "99+"}, {5000, "99+"}})
    EXPECT_EQ(notice::badgeText(n), text) << n;
}

TEST(NoticeTexts, HelpChipsAndSearch) {
  // Categories are matched by case after trimming, so "Payment" lands in "other" but " payment "
  // does not. The numeric title and null summary check that odd field types do not break the
  // search.
  const Json articles = Json::array({
      {{"title", "Paying"}, {"category", "payment"}, {"content", "Cards"}},
      {{"title", "Other case"}, {"category", "Payment"}, {"summary", "sum"}},
      {{"title", "No category"}, {"content", "Set up the VPN quickly"}},
      {{"title", 12}, {"category", " payment "}, {"summary", nullptr}},
  });
  EXPECT_EQ(notice::categoryOf(articles[0]), "payment");
  EXPECT_EQ(notice::categoryOf(articles[1]), "other");
  EXPECT_EQ(notice::categoryOf(articles[2]), "other");
  EXPECT_EQ(notice::categoryOf(articles[3]), "payment") << "trimmed";
  // Four articles give two chips: each category appears once.
  EXPECT_EQ(notice::helpChips(articles), (QStringList{"payment", "other"}));
  EXPECT_EQ(notice::helpChips(Json::array()), QStringList{});

  // Writes a numeric title through dump, so the article titled 12 shows up in the expected lists
  // as "12".
  auto titles = [](const Json& list) {
    QStringList out;
    for (const Json& a : list)
      out << QString::fromStdString(a["title"].is_string() ? a["title"].get<std::string>()
                                                           : a["title"].dump());
    return out;
  };
  EXPECT_EQ(titles(notice::filterHelp(articles, "", "")).size(), 4);
  EXPECT_EQ(titles(notice::filterHelp(articles, "payment", "")), (QStringList{"Paying", "12"}));
  EXPECT_EQ(titles(notice::filterHelp(articles, "other", "")), (QStringList{"Other case", "No category"}));
  EXPECT_EQ(titles(notice::filterHelp(articles, "", "   ")).size(), 4) << "spaces only filter nothing";
  // The word is found in the content, not the title. The next check shows that the search text is
  // trimmed and compared without regard to case.
  EXPECT_EQ(titles(notice::filterHelp(articles, "", "VPN")), QStringList{"No category"});
  EXPECT_EQ(titles(notice::filterHelp(articles, "", " cArDs ")), QStringList{"Paying"});
  // Category and search must both match: the only article with "VPN" is in "other".
  EXPECT_EQ(titles(notice::filterHelp(articles, "payment", "vpn")), QStringList{});
  // A category whose chip is gone falls back to All.
  EXPECT_EQ(notice::effectiveCategory(articles, "security"), "");
  // filterHelp applies the fallback itself, so a stale category lists all four articles instead of
  // none.
  EXPECT_EQ(titles(notice::filterHelp(articles, "security", "")).size(), 4);
  EXPECT_EQ(notice::effectiveCategory(articles, "payment"), "payment");
}

TEST(NoticeTexts, BannerStrip) {
  const Json banners =
      Json::array({{{"id", 1}}, {{"id", 2}, {"acked", true}}, {{"id", 3}, {"acked", "true"}}, {{"id", 4}}});
  const Json shown = notice::visibleBanners(banners);
  // Ids 1, 3 and 4 remain; only id 2 carries a boolean true.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1]["id"], 3) << "only the JSON true counts as acknowledged";
  // The arrow steps 1/3, 2/3, 3/3, 1/3; an index beyond the list becomes 0.
  int index = 0;
  QStringList steps;
  // The index runs 0, 1, 2 and wraps to 0, and bannerIndex leaves these valid values unchanged.
  for (int i = 0; i < 4; ++i) {
    index = notice::bannerIndex(index, 3);
    steps << QString::number(index + 1) + "/3";
    index = (index + 1) % 3;
  }
  EXPECT_EQ(steps, (QStringList{"1/3", "2/3", "3/3", "1/3"}));
  // An index equal to the count is already past the end, as happens when the list shrinks from
  // three to two. An empty list gives 0 as well.
  EXPECT_EQ(notice::bannerIndex(2, 2), 0);
  EXPECT_EQ(notice::bannerIndex(5, 0), 0);
}

}  // namespace
