// RedeemController against the sandbox service over HTTPS: preview and
// confirm with their scripted answers (the request id's life), a redeem
// that succeeds although the reload fails, the membership snapshot, the
// owned-codes filter, paging with a superseded page, and the uses.
#include <QSignalSpy>
#include <QTest>

#include "app/core/async/Clock.h"
#include "app/modules/orders/tests/ServiceFixture.h"
#include "app/modules/redeem/controllers/RedeemController.h"
#include "app/ui/UiFeedback.h"

using namespace redeem;
using accounttest::run;

namespace {

// Each test scripts the replies of a service path in order, drives the controller, and then checks
// both its state and the request bodies the service received. gtest builds a new fixture per test,
// so the controller, the snackbar spy and the sync count start fresh.
class RedeemService : public accounttest::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // Without automatic loading onInit sends no request of its own, which would use up a scripted
    // reply and shift the ones after it.
    RedeemController::autoLoad() = false;
    RedeemController::useOwnedDelayMs() = 0;
    c = std::make_unique<RedeemController>();
    // Counts the syncs instead of running them; set before onInit so that no real one can start.
    c->syncAll = [this]() -> QCoro::Task<void> {
      ++syncs;
      co_return;
    };
    c->onInit();
  }
  void TearDown() override {
    // The controller goes first, while the service and the base fixture it talks to still exist.
    c.reset();
    ServiceFixture::TearDown();
  }
  static Json previewData(const char* code = "ABC123") {
    return {{"code", code},
            {"code_masked", "AB**23"},
            {"type", "card"},
            {"title", "Gold"},
            {"reward", {{"days", 30}, {"group_name", "Gold"}}},
            {"projected_membership", {{"group_name", "Gold"}, {"expdate", 1900000000}}}};
  }
  QStringList snackTexts() const {
    QStringList out;
    // The text is the second argument of the snackbar signal.
    for (const QList<QVariant>& s : *snacks) out << s[1].toString();
    return out;
  }
  std::unique_ptr<RedeemController> c;
  // Created with the fixture, before SetUp runs, so messages shown during onInit are recorded as
  // well.
  std::unique_ptr<QSignalSpy> snacks =
      std::make_unique<QSignalSpy>(&UiFeedback::instance(), &UiFeedback::snackbar);
  int syncs = 0;
};

TEST_F(RedeemService, PreviewNormalisesAndRefusesAnEmptyCode) {
  // Blanks and tabs alone normalise to nothing, so the check stops the preview before a request is
  // sent.
  c->setCodeText("   \t ");
  EXPECT_FALSE(run(c->previewCode()));
  EXPECT_EQ(snackTexts(), QStringList{Tr::t("redeem_code_required")});
  EXPECT_TRUE(bodies("/user/redeem/preview").empty()) << "no request";

  peer().script("/user/redeem/preview", Json::array({{{"data", previewData()}}}));
  // Blanks are removed inside the code as well as around it and letters are raised: " abc 1\t23 "
  // becomes "ABC123", both in the request and in the field.
  c->setCodeText(" abc 1\t23 ");
  EXPECT_TRUE(run(c->previewCode()));
  EXPECT_EQ(bodies("/user/redeem/preview").at(0), (Json{{"code", "ABC123"}}));
  EXPECT_EQ(c->codeText(), "ABC123") << "the field shows the normalised form";
  ASSERT_TRUE(c->preview().has_value());
  EXPECT_EQ(c->previewedCode(), "ABC123");

  c->clearPreviewIfCodeChanged("abc 123 ");  // case and blanks only: kept
  EXPECT_TRUE(c->preview().has_value());
  c->clearPreviewIfCodeChanged("ABC124");
  EXPECT_FALSE(c->preview().has_value());
  // Dropping the preview leaves previewedCode as it was, so it cannot serve as a sign that a
  // preview is present.
  EXPECT_EQ(c->previewedCode(), "ABC123") << "previewedCode stays";
}

TEST_F(RedeemService, ConfirmAnswersDecideTheRequestId) {
  struct Case {
    const char* name;
    Json reply;
    // The id is kept while the outcome is open, so that a second press repeats the same request; a
    // clear refusal ends that attempt and the id with it.
    bool keepsId;
    bool unknownMessage;
  };
  const Case cases[] = {
      {"in progress", {{"code", 90025}, {"msg", "in progress"}}, true, false},
      {"service refused", {{"code", 90011}, {"msg", "code required"}}, false, false},
      {"no JSON object", {{"raw", "<html>"}}, true, true},
      // A network failure: the transport's own error, with the service never reached.
      {"connection lost", Json(), true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share one controller. Each ends in a successful redeem, which clears the request
    // id and the preview, so the next one starts without them.
    peer().control("POST", "/clear");
    snacks->clear();
    peer().script("/user/redeem/preview", Json::array({{{"data", previewData()}}}));
    // A null reply marks the lost connection: nothing is scripted, and the failure is raised on
    // the client's side below.
    if (!k.reply.is_null()) peer().script("/user/redeem/confirm", Json::array({k.reply}));
    c->setCodeText("abc123");
    ASSERT_TRUE(run(c->previewCode()));
    if (k.reply.is_null()) {
      // Fails just the confirm call and passes other paths on to the real service, so the failure
      // sits exactly where the outcome becomes unknown.
      c->post = [](const QString& path, Json body) -> QCoro::Task<Json> {
        if (path.endsWith("/confirm"))
          throw net::TransportError(net::ErrorKind::connectionError, "connection reset");
        co_return co_await services::Api::post(path, std::move(body));
      };
    }
    EXPECT_FALSE(run(c->redeemCode()));
    // An empty post returns the controller to its normal transport; the second press below needs
    // it to reach the service.
    c->post = nullptr;
    ASSERT_TRUE(c->requestId().has_value() || !k.keepsId);
    const auto first = bodies("/user/redeem/confirm");
    // With the connection lost no confirm body reached the service, so the id is read from the
    // controller, which must have kept it; the ASSERT above guards this access.
    const QString id = k.reply.is_null()
                           ? *c->requestId()
                           : QString::fromStdString(first.back()["request_id"].get<std::string>());
    EXPECT_TRUE(id.startsWith("desktop-")) << id.toStdString();
    EXPECT_EQ(c->requestId().has_value(), k.keepsId);
    EXPECT_TRUE(c->preview().has_value()) << "the preview stays";
    EXPECT_EQ(snackTexts().contains(Tr::t("redeem_result_unknown")), k.unknownMessage);
    EXPECT_FALSE(c->redeeming());
    // Press again: the same id when kept, a fresh one otherwise.
    peer().control("POST", "/clear");
    peer().script("/user/redeem/confirm", Json::array({{{"data", {{"membership", Json::object()}}}}}));
    // Where the id was dropped, a preview reply stands ready in case the new attempt previews
    // again before it confirms.
    if (!k.keepsId) peer().script("/user/redeem/preview", Json::array({{{"data", previewData()}}}));
    EXPECT_TRUE(run(c->redeemCode()));
    const QString again =
        QString::fromStdString(bodies("/user/redeem/confirm").back()["request_id"].get<std::string>());
    EXPECT_EQ(again == id, k.keepsId);
  }
}

TEST_F(RedeemService, ARedeemIsASuccessEvenWhenTheReloadFails) {
  UserController::to()->nowSec = [] { return qint64(1'800'000'000); };
  run(UserController::to()->setUser(
      {{"username", "demo@brimo.test"}, {"grade", 1}, {"expdate", 1700000000}}));
  peer().script("/user/redeem/preview", Json::array({{{"data", previewData()}}}));
  peer().script("/user/redeem/confirm", Json::array({{{"data",
                                                       {{"membership",
                                                         {{"group_id", 3},
                                                          {"group_code", "diamond"},
                                                          {"group_name", "Diamond"},
                                                          {"expdate", 4102444800}}}}}}}));
  // Both replies the reload asks for are broken in different ways, one an error code and one not
  // JSON. The code has been spent by then, so the result must stay a success.
  peer().script("/user/redeem/codes", Json::array({{{"code", 500}, {"msg", "down"}}}));
  peer().script("/user/redeem/history", Json::array({{{"raw", "oops"}}}));
  c->setCodeText("abc123");
  EXPECT_TRUE(run(c->redeemCode())) << "previews first, then confirms";
  EXPECT_TRUE(snackTexts().contains(Tr::t("redeem_success")));
  EXPECT_EQ(c->tabIndex(), 2);
  EXPECT_EQ(syncs, 1) << "the sync runs although the reload failed";
  EXPECT_EQ(c->codeText(), "");
  EXPECT_FALSE(c->preview().has_value());
  EXPECT_FALSE(c->requestId().has_value());
  const Json user = UserController::to()->user();
  // The grade comes from group_id, and the group object takes the group_ members under their short
  // names, so the user changes straight from the confirm reply without waiting for the sync.
  EXPECT_EQ(user["grade"], 3);
  EXPECT_EQ(user["expdate"], 4102444800);
  EXPECT_GT(user["timeLeft"].get<qint64>(), 0);
  EXPECT_EQ(user["group"], (Json{{"id", 3}, {"code", "diamond"}, {"name", "Diamond"}}));
}

TEST_F(RedeemService, MembershipSnapshotRules) {
  // 2'000'000'000 s on the clock. ScopedClock is declared after the clock it points to, so it is
  // undone first.
  async::ManualClock clock(2'000'000'000'000LL);
  async::ScopedClock use(clock);
  run(UserController::to()->setUser({{"username", "a"}, {"grade", 5}, {"expdate", 1}}));
  // The expiry lies 1000 s in the past, and timeLeft is held at 0 instead of going to -1000. The
  // group keys are still written, with null values.
  run(c->_applyMembershipSnapshot({{"expdate", 1'999'999'000}}));  // in the past, no group_id
  Json user = UserController::to()->user();
  EXPECT_EQ(user["grade"], 5) << "no group_id keeps the grade";
  EXPECT_EQ(user["timeLeft"], 0);
  EXPECT_EQ(user["group"], (Json{{"id", nullptr}, {"code", nullptr}, {"name", nullptr}}));
  run(c->_applyMembershipSnapshot(Json::array()));  // not an object: nothing happens
  EXPECT_EQ(UserController::to()->user()["expdate"], 1'999'999'000);
  // A number sent as text is accepted: 2000000100 less the clock's 2000000000 leaves 100 seconds.
  run(c->_applyMembershipSnapshot({{"expdate", "2000000100"}}));
  EXPECT_EQ(UserController::to()->user()["timeLeft"], 100);
}

// A reply with n codes numbered from `from`: ownedPage(21, 7, false) holds ids 21 to 27 and codes
// C21 to C27. The stats key is left out when null, as on later pages.
Json ownedPage(int from, int n, Json more, Json stats = Json()) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"id", from + i}, {"code", "C" + std::to_string(from + i)}});
  Json d = {{"list", list}, {"has_more", more}};
  if (!stats.is_null()) d["stats"] = stats;
  return {{"data", d}};
}

TEST_F(RedeemService, FirstLoadFilterAndPaging) {
  // Four replies for four requests: the first page, the second page, the failed filter and its
  // retry. A call that should send nothing but did would take the wrong reply and break the count
  // of 4 below.
  peer().script("/user/redeem/codes", Json::array({ownedPage(1, 20, true, {{"total", 27}}),
                                                   ownedPage(21, 7, false),
                                                   {{"code", 500}, {"msg", "x"}},
                                                   ownedPage(100, 2, false)}));
  peer().script("/user/redeem/history",
                Json::array({{{"data", {{"list", Json::array()}, {"has_more", false}}}}}));
  run(c->loadAll());
  EXPECT_EQ(c->ownedCodes().size(), 20u);
  EXPECT_EQ(c->loadError(), "");
  EXPECT_EQ(c->ownedStats()["total"], 27);
  run(c->loadMoreOwned());
  EXPECT_EQ(c->ownedCodes().size(), 27u);
  EXPECT_EQ(c->ownedStats()["total"], 27) << "stats come with the first page only";
  run(c->loadMoreOwned());      // has_more false: nothing sent
  run(c->selectOwnedType(""));  // the type already selected: nothing
  run(c->selectOwnedType("coupon"));
  EXPECT_TRUE(c->ownedFilterFailed());
  EXPECT_TRUE(c->ownedCodes().empty());
  EXPECT_TRUE(snackTexts().contains(Tr::t("redeem_center_load_failed")));
  // Selecting the same type again sends nothing even after a failure, so retryOwnedFilter is the
  // way to load it again.
  run(c->selectOwnedType("coupon"));  // the failed type stays selected
  run(c->retryOwnedFilter());
  EXPECT_FALSE(c->ownedFilterFailed());
  EXPECT_EQ(c->ownedCodes().size(), 2u);
  const auto sent = bodies("/user/redeem/codes");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], (Json{{"page", 1}, {"size", 20}})) << "no type while the filter is empty";
  EXPECT_EQ(sent[1], (Json{{"page", 2}, {"size", 20}}));
  EXPECT_EQ(sent[2], (Json{{"page", 1}, {"size", 20}, {"type", "coupon"}}));
  EXPECT_EQ(sent[3], sent[2]);
}

TEST_F(RedeemService, ALateNextPageAfterARefreshIsDropped) {
  Json late = ownedPage(900, 20, true);
  // The service holds this reply back until the release call names it, which lets the refresh
  // overtake it.
  late["hold"] = "late-owned";
  peer().script("/user/redeem/codes", Json::array({ownedPage(1, 20, true), late, ownedPage(500, 3, false)}));
  peer().script("/user/redeem/history",
                Json::array({{{"times", 3}, {"data", {{"list", Json::array()}, {"has_more", false}}}}}));
  run(c->loadAll());
  // The lambda has a name because its coroutine reads the captured `this` from the lambda object,
  // which must live as long as the coroutine runs.
  auto moreFn = [this]() -> QCoro::Task<void> { co_await c->loadMoreOwned(); };
  auto more = moreFn();
  // The page request must have reached the service before the refresh; otherwise the refresh could
  // take the held reply meant for it.
  ASSERT_TRUE(accounttest::waitFor([&] { return bodies("/user/redeem/codes").size() == 2; }));
  run(c->refreshAll());
  EXPECT_EQ(c->ownedCodes().size(), 3u);
  peer().control("POST", "/release", {{"name", "late-owned"}});
  ASSERT_TRUE(accounttest::waitFor([&] { return !c->loadingMoreOwned(); }));
  // Had the late page been appended there would be 23 codes, and its has_more of true would have
  // undone the false from the refresh. Being dropped does not count as a failed page either.
  ASSERT_EQ(c->ownedCodes().size(), 3u) << "the page asked before the refresh did not land";
  EXPECT_EQ(c->ownedCodes()[0].code, "C500");
  EXPECT_FALSE(c->ownedMoreFailed());
  EXPECT_FALSE(c->ownedHasMore());
}

TEST_F(RedeemService, UsesAreAskedPageByPage) {
  peer().script("/user/redeem/codes/uses",
                Json::array({{{"data",
                               {{"used_count", 3},
                                {"max_uses", 5},
                                {"page", 1},
                                {"has_more", true},
                                {"list", Json::array({Json{{"sequence", 1}}, Json{{"sequence", 2}}})}}}},
                             {{"code", 90029}, {"msg", "no"}}}));
  const OwnedCodeUsePage p = run(c->loadOwnedCodeUses(5001, 1));
  EXPECT_EQ(p.items.size(), 2u);
  EXPECT_TRUE(p.hasMore);
  // The error code reaches the caller as an exception; turning it into a message is left to the
  // sheet, tested below.
  EXPECT_THROW(run(c->loadOwnedCodeUses(5001, 2)), services::ApiException);
  const auto sent = bodies("/user/redeem/codes/uses");
  EXPECT_EQ(sent[0], (Json{{"redeem_code_id", 5001}, {"page", 1}, {"size", 20}}));
  EXPECT_EQ(sent[1]["page"], 2);

  // The sheet's state: a failed first page, then the retry; closing during a load changes nothing.
  peer().script("/user/redeem/codes/uses",
                Json::array({{{"code", 90029}, {"msg", "no"}},
                             {{"data",
                               {{"used_count", 1},
                                {"max_uses", 2},
                                {"page", 1},
                                {"list", Json::array({Json{{"sequence", 1}}})}}}}}));
  OwnedRedeemCode code;
  code.id = 7;
  code.usedCount = 4;
  code.maxUses = 9;
  // The constructor starts the first load itself, so the line after it sees the loading state,
  // before any reply has been processed.
  OwnedCodeUses sheet(c.get(), code);
  EXPECT_EQ(sheet.summaryUsed(), 4) << "the code's own numbers while loading";
  ASSERT_TRUE(accounttest::waitFor([&] { return !sheet.loading(); }));
  EXPECT_EQ(sheet.error(), Tr::t("redeem_usage_details_load_failed"));
  // After a failure the numbers are 0, not the 4 and 9 the code came with; after the retry they
  // are the reply's own.
  EXPECT_EQ(sheet.summaryUsed(), 0);
  EXPECT_EQ(sheet.summaryMax(), 0);
  run(sheet._load(true));
  EXPECT_EQ(sheet.error(), "");
  EXPECT_EQ(sheet.uses().size(), 1u);
  EXPECT_EQ(sheet.summaryUsed(), 1);

  peer().script("/user/redeem/codes/uses",
                Json::array({{{"hold", "uses"}, {"data", {{"list", Json::array()}}}}}));
  auto* closing = new OwnedCodeUses(c.get(), code);
  // The fifth request of this test: two direct calls, two by the first sheet and this one. Waiting
  // for it makes sure the load is under way when the sheet is deleted.
  ASSERT_TRUE(accounttest::waitFor([&] { return bodies("/user/redeem/codes/uses").size() == 5; }));
  // The load belongs to the controller's keeper and not to the sheet, so it outlives the sheet and
  // must notice for itself that the sheet is gone.
  EXPECT_EQ(c->flowKeeper().running(), 1) << "the page's keeper holds the sheet's load";
  delete closing;  // the sheet closed while its first page loads
  peer().control("POST", "/release", {{"name", "uses"}});
  // The released reply meets a deleted sheet: the load ends without touching it.
  ASSERT_TRUE(accounttest::waitFor([&] { return c->flowKeeper().running() == 0; }));
}

TEST_F(RedeemService, InitialTabFromTheRoute) {
  // Upper and lower case are treated alike, but blanks are not trimmed: "history " with its
  // trailing blank falls back to tab 0, as an unknown name does.
  const std::pair<const char*, int> cases[] = {{"codes", 1},    {"CODES", 1}, {"history", 2},
                                               {"history ", 0}, {"", 0},      {"x", 0}};
  for (const auto& [tab, index] : cases) EXPECT_EQ(RedeemController(tab)._initialTabIndex(), index) << tab;
}

TEST_F(RedeemService, UseOwnedCodePreviewsOnTheRedeemTab) {
  peer().script("/user/redeem/preview", Json::array({{{"data", previewData("OWN-1")}}}));
  // Starts on the owned codes tab so that the 0 checked below proves a switch.
  c->setTabIndex(1);
  run(c->useOwnedCode("own-1"));
  EXPECT_EQ(c->tabIndex(), 0);
  EXPECT_EQ(bodies("/user/redeem/preview").at(0)["code"], "OWN-1");
  EXPECT_TRUE(c->preview().has_value());
}

}  // namespace
