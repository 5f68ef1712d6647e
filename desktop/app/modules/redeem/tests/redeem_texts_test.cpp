// The redeem centre's display tables, times and durations, and sharing:
// the web site's normalisation, the five templates from the injected secure
// random source, the mail link's encoding, a refused mail link.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/global/controller/AppController.h"
#include "app/config/Settings.h"
#include "app/config/SettingKeys.h"
#include "app/i18n/AppTranslation.h"
#include <set>
#include "app/modules/orders/tests/ServiceFixture.h"
#include "app/modules/redeem/controllers/RedeemController.h"
#include "app/modules/redeem/views/RedeemTexts.h"
#include "app/ui/UiFeedback.h"
#include "platform/urlopen/UrlOpener.h"

using namespace redeem;

namespace {

// The expected times hold only if the process starts in UTC. Locale and time zone are
// process-wide, so a change made here reaches later tests too.
TEST(RedeemTexts, TimesAndDurations) {
  Tr::setLocale("en_US");
  EXPECT_EQ(_formatTime(0), Tr::t("redeem_unknown"));
  EXPECT_EQ(_formatTime(-5), Tr::t("redeem_unknown"));
  EXPECT_EQ(_formatTime(1), "1970-01-01 00:00");  // TZ=UTC
  EXPECT_EQ(_formatTime(1700000000), "2023-11-14 22:13");
  // Setting the variable alone is not enough; tzset makes the C library read it again. Shanghai is
  // eight hours ahead, so 22:13 becomes 06:13 on the next day.
  qputenv("TZ", "Asia/Shanghai");
  tzset();
  EXPECT_EQ(_formatTime(1700000000), "2023-11-15 06:13");
  EXPECT_EQ(_formatTime(1), "1970-01-01 08:00");
  // Puts UTC back for whatever runs next in this process.
  qputenv("TZ", "UTC");
  tzset();

  const QString d = Tr::t("redeem_days"), h = Tr::t("redeem_hours"), m = Tr::t("redeem_minutes");
  struct Case {
    RedeemReward r;
    QString want;
  };
  auto rw = [](qint64 days, qint64 hours, qint64 minutes, double money) {
    RedeemReward r;
    r.days = days;
    r.hours = hours;
    r.minutes = minutes;
    r.money = money;
    return r;
  };
  // Parts that are zero or negative are left out, and hours are not carried into days, so 25 hours
  // stays 25. Money shows only when no time part does: 2 hours with 3.00 gives just the hours.
  const Case cases[] = {
      {rw(1, 0, 30, 0), "1 " + d + " 30 " + m},
      {rw(0, 25, 0, 0), "25 " + h},
      {rw(0, 0, 0, 3), Tr::t("redeem_balance") + " 3.00"},
      {rw(0, 2, 0, 3), "2 " + h},
      {rw(0, 0, 0, 12.5), Tr::t("redeem_balance") + " 12.50"},
      {rw(0, 0, 0, 0), Tr::t("redeem_unknown")},
      {rw(-1, 0, 0, 0), Tr::t("redeem_unknown")},
  };
  for (const Case& c : cases) EXPECT_EQ(_rewardDuration(c.r), c.want);
  OwnerRewardResult o;
  o.days = 1;
  o.minutes = 30;
  o.seconds = 999;
  EXPECT_EQ(_ownerRewardDuration(o), "1 " + d + " 30 " + m);
  OwnerRewardResult none;
  none.seconds = 60;
  EXPECT_EQ(_ownerRewardDuration(none), Tr::t("redeem_unknown"))
      << "seconds are not shown, and no money form";

  // The notice needs both the switch and a positive time part; the steps below flip one condition
  // at a time.
  RedeemReward notice = rw(0, 0, 0, 5);
  notice.shareRewardEnabled = true;
  EXPECT_FALSE(showsOwnerReward(notice)) << "money only";
  notice.hours = 1;
  EXPECT_TRUE(showsOwnerReward(notice));
  notice.shareRewardEnabled = false;
  EXPECT_FALSE(showsOwnerReward(notice));
}

TEST(RedeemTexts, Tables) {
  struct T {
    const char* in;
    const char* key;
    quint32 colour;
  };
  // "Card" differs from "card" only in case and lands on the generic entry, which pins an exact
  // match.
  const T types[] = {{"exclusive_card", "redeem_business_exclusive_card", 0xFF438CFF},
                     {"designated_member_card", "redeem_business_designated_card", 0xFFF0A63A},
                     {"coupon", "redeem_business_coupon", 0xFFE96BA7},
                     {"compensation", "redeem_business_compensation", 0xFF35B77A},
                     {"related_account_restricted", "redeem_business_related_account", 0xFF9A76F4},
                     {"card", "redeem_business_card", 0xFF30BCA0},
                     {"Card", "redeem_business_other", 0xFF87909C},
                     {"", "redeem_business_other", 0xFF87909C}};
  for (const T& t : types) {
    EXPECT_EQ(businessType(t.in).key, t.key) << t.in;
    EXPECT_EQ(businessType(t.in).color, t.colour) << t.in;
  }
  // The empty mode shares the universal entry, so a code without a mode still gets a title and
  // colour.
  const T modes[] = {{"share_only", "redeem_type_share_card", 0xFF7A61D1},
                     {"owner_only", "redeem_type_owner_only_card", 0xFF3D83E9},
                     {"designated", "redeem_type_designated_card", 0xFFE8913A},
                     {"universal", "redeem_type_universal_card", 0xFF2EA985},
                     {"", "redeem_type_universal_card", 0xFF2EA985}};
  for (const T& t : modes) {
    EXPECT_EQ(useMode(t.in).key, t.key) << t.in;
    EXPECT_EQ(useMode(t.in).color, t.colour) << t.in;
  }
  OwnedRedeemCode code;
  code.useMode = "designated";
  code.currentAccountAllowed = true;
  EXPECT_EQ(useModeDescriptionKey(code), "redeem_type_designated_allowed_desc");
  code.currentAccountAllowed = false;
  EXPECT_EQ(useModeDescriptionKey(code), "redeem_type_designated_other_desc");
  // An unknown mode gets the universal description, and the account flag, still false here, plays
  // no part in it.
  code.useMode = "weird";
  EXPECT_EQ(useModeDescriptionKey(code), "redeem_type_universal_card_desc");
  // "paused" stands for any status the table does not list: it is shown as available.
  const T statuses[] = {{"disabled", "redeem_status_disabled", 0xFF8F929C},
                        {"not_started", "redeem_status_not_started", 0xFFF0A63A},
                        {"expired", "redeem_status_expired", 0xFF8F929C},
                        {"used_up", "redeem_status_used", 0xFF9A76F4},
                        {"available", "redeem_status_available", 0xFF35B77A},
                        {"paused", "redeem_status_available", 0xFF35B77A}};
  for (const T& t : statuses) {
    EXPECT_EQ(ownedStatus(t.in).key, t.key) << t.in;
    EXPECT_EQ(ownedStatus(t.in).color, t.colour) << t.in;
  }
  EXPECT_EQ(sourceKey("customer_purchase"), "redeem_source_purchase");
  EXPECT_EQ(sourceKey("recharge_gift"), "redeem_source_recharge_gift");
  EXPECT_EQ(sourceKey(""), "redeem_source_gift");
  EXPECT_EQ(sourceKey("other"), "redeem_source_gift");
}

TEST(RedeemShare, WebsiteNormalisation) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: none
  };
  const Case cases[] = {
      {"", nullptr},
      {"brimo.example/path/x?q=1", "https://brimo.example/path/x?q=1"},
      {"https://brimo.example/#top", "https://brimo.example/"},
      {"http://brimo.example", "http://brimo.example"},
      {"https://", nullptr},
      {"javascript:alert(1)", nullptr},
      {"https://a b", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = _normalizeWebsite(QString::fromUtf8(c.in));
    // value_or keeps the failure message from reading an empty optional, and "(none)" cannot equal
    // any expected address.
    if (!c.out)
      EXPECT_FALSE(got.has_value()) << c.in << " -> " << got.value_or("").toStdString();
    else
      EXPECT_EQ(got.value_or("(none)"), QString::fromUtf8(c.out)) << c.in;
  }
}

// Saves and restores the two process-wide hooks that these tests replace: the random source and
// the URL opener.
class ShareFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    accounttest::ensureGuiApp("redeem_texts_test");
    Tr::setLocale("en_US");
    saved = secureRandom();
  }
  // The functions installed by the tests capture local variables by reference. Left in place, they
  // would point at dead variables once the test body has returned.
  void TearDown() override {
    secureRandom() = saved;
    platform::setUrlOpener({});
  }
  RandomBytes saved;
};

TEST_F(ShareFixture, FiveTemplatesFromTheSecureSource) {
  std::vector<unsigned char> feed;
  size_t at = 0;
  // Replays feed from position at and wraps round at its end. Both are captured by reference, so
  // assigning a new feed later changes what the installed source returns. The feed must not be
  // empty, as its size is the divisor.
  secureRandom() = [&](unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = feed[at++ % feed.size()];
  };
  // Seven draws use up all nine bytes: 0 to 4 give 1 to 5, then 250 and 255 are skipped, and 9 and
  // 249 both leave remainder 4, which gives 5.
  feed = {0, 1, 2, 3, 4, 250, 255, 9, 249};  // 250 and above are drawn again
  std::vector<int> got;
  at = 0;
  for (int i = 0; i < 7; ++i) got.push_back(shareTemplateNumber());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 5, 5}));

  OwnedRedeemCode code;
  code.code = "GIFT-2024";
  code.reward.days = 30;
  code.reward.groupName = "";
  for (int n = 1; n <= 5; ++n) {
    // One byte of n - 1 selects template n, so the loop covers each wording without relying on
    // chance.
    feed = {static_cast<unsigned char>(n - 1)};
    at = 0;
    const ShareMessage m = composeShare(code);
    EXPECT_EQ(m.templateNumber, n);
    // The empty group name must fall back to the general membership text. The website is expected
    // to be the default, so this holds only while the app's configuration supplies no usable one.
    const TrParams params = {{"membership", Tr::t("redeem_membership_reward")},
                             {"duration", _rewardDuration(code.reward)},
                             {"code", "GIFT-2024"},
                             {"website", conf::value(conf::kDefaultWebsite)}};
    const QString want = Tr::tp("redeem_share_template_" + QString::number(n), params);
    EXPECT_EQ(m.text, want) << n;
    EXPECT_TRUE(m.text.contains("GIFT-2024")) << n;
    EXPECT_FALSE(m.text.contains('@')) << "every placeholder filled: " << m.text.toStdString();
    EXPECT_EQ(m.subject, Tr::tp("redeem_share_subject", {{"membership", Tr::t("redeem_membership_reward")}}));
  }
  // The real source: all five come up.
  secureRandom() = saved;
  // With five equally likely numbers, the chance that one is still missing after 400 draws is
  // about 5 × 0.8^400, far too small to make the test flaky. The loop normally ends much earlier.
  std::set<int> seen;
  for (int i = 0; i < 400 && seen.size() < 5; ++i) seen.insert(shareTemplateNumber());
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(ShareFixture, MailtoEncodingAndARefusedLink) {
  struct Case {
    const char* subject;
    const char* body;
    const char* url;
  };
  // Raw & and = would split the subject into further fields, and # would start a fragment, so each
  // must arrive as a percent code. Non-ASCII text is encoded byte by byte from UTF-8: one Chinese
  // character becomes three codes.
  const Case cases[] = {
      {"Gold card", "a b", "mailto:?subject=Gold%20card&body=a%20b"},
      {"x&y=z", "line1\nline2", "mailto:?subject=x%26y%3Dz&body=line1%0Aline2"},
      {"100% #1?", "+plus", "mailto:?subject=100%25%20%231%3F&body=%2Bplus"},
      {"会员", "码", "mailto:?subject=%E4%BC%9A%E5%91%98&body=%E7%A0%81"},
  };
  // FullyEncoded is needed for the comparison, because the default string form may decode some
  // percent codes.
  for (const Case& c : cases)
    EXPECT_EQ(
        mailtoLink(QString::fromUtf8(c.subject), QString::fromUtf8(c.body)).toString(QUrl::FullyEncoded),
        QString::fromUtf8(c.url));

  // Records each timed snackbar; argument 1 is compared with the message and argument 2 with the
  // duration.
  QSignalSpy timed(&UiFeedback::instance(), &UiFeedback::snackbarTimed);
  QList<QUrl> opened;
  platform::setUrlOpener([&](const QUrl& u) {
    opened << u;
    return false;
  });
  EXPECT_FALSE(RedeemTexts::instance().shareByEmail("s", "b"));
  // Stops here if no signal came, because timed[0] is read next.
  ASSERT_EQ(timed.size(), 1);
  EXPECT_EQ(timed[0][1].toString(), Tr::t("redeem_share_email_unavailable"));
  EXPECT_EQ(timed[0][2].toInt(), 4000);
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void. An opener that throws must look the same to the caller as one that returns false.
  platform::setUrlOpener([&](const QUrl& u) -> bool {
    opened << u;
    throw std::runtime_error("no mail program");
  });
  EXPECT_FALSE(RedeemTexts::instance().shareByEmail("s", "b"));
  EXPECT_EQ(timed.size(), 2);
  platform::setUrlOpener([&](const QUrl& u) {
    opened << u;
    return true;
  });
  EXPECT_TRUE(RedeemTexts::instance().shareByEmail("s", "b"));
  EXPECT_EQ(timed.size(), 2) << "nothing more on success";
  // The opener was reached in all three attempts, so an earlier failure does not block a later
  // try.
  EXPECT_EQ(opened.size(), 3);
}

}  // namespace
