// Notification feed: which notices pop up (at most three, announcements
// first, notifications never forced), the banner strip, the unread count,
// the toasts of a refresh, and the local changes of read, ack and readAll.
#include <QSignalSpy>
#include <deque>
#include <map>

#include "app/core/services/ApiPaths.h"
#include "app/global/controller/NotificationController.h"
#include "app/global/controller/tests/ControllerFixture.h"
#include "app/ui/UiFeedback.h"

using ctltest::run;
using Json = ctl::Json;
using services::ApiPaths;

namespace {

// Scripted replies per path; an unscripted path answers {}; "fail" throws.
struct FakeService {
  // Replies are used up in the order they were queued, separately for each path.
  std::map<QString, std::deque<Json>> replies;
  std::vector<std::pair<QString, Json>> calls;
  events::Post post() {
    // The returned function points back at this object, which therefore has to outlive the
    // controllers using it and must not be moved.
    return [this](const QString& path, Json body) -> QCoro::Task<Json> {
      // Recorded before the reply is chosen, so calls that go on to fail can be checked too.
      calls.emplace_back(path, body);
      auto& q = replies[path];
      if (q.empty()) co_return Json::object();
      Json r = q.front();
      q.pop_front();
      if (r == "fail") throw std::runtime_error("service unreachable");
      co_return r;
    };
  }
  std::vector<Json> bodies(const QString& path) const {
    std::vector<Json> out;
    for (const auto& [p, b] : calls)
      if (p == path) out.push_back(b);
    return out;
  }
};

Json notice(int id, const char* display, Json extra = Json::object()) {
  Json n{{"id", id}, {"title", "t" + std::to_string(id)}, {"display_type", display}};
  // Lets a test override the default fields as well as add new ones.
  for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
  return n;
}

QStringList keys(const Json& queue) {
  QStringList out;
  // The controller adds _modal_key to queued entries as kind and id, such as "announcement:10".
  // The kind is needed because both lists may use the same id.
  for (const Json& q : queue) out << QString::fromStdString(q["_modal_key"].get<std::string>());
  return out;
}

class Notify : public ctltest::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // Both hooks replace the real API. Without the second one the controller would regard itself
    // as not configured and send nothing.
    ctl.post = service.post();
    ctl.configured = [] { return true; };
  }
  void reply(Json feed) { service.replies[ApiPaths::notifyFeed].push_back(std::move(feed)); }
  // Declared before the controller, so it is destroyed after it and the post function stays valid
  // for the controller's whole life.
  FakeService service;
  NotificationController ctl;
};

TEST_F(Notify, FeedQueueingTable) {
  struct Case {
    const char* name;
    Json feed;
    QStringList queued;
    int banners;
  };
  const Json five =
      Json::array({notice(1, "modal"), notice(2, "modal"), notice(3, "modal", {{"force_ack", true}}),
                   notice(4, "modal"), notice(5, "modal")});
  // The queue has three places. In the second row two announcements leave one, so notification 1
  // is queued and 2 to 5 are not. In the last row notification 43 asks for a banner but gets none,
  // since the strip is filled from announcements.
  const Case cases[] = {
      {"modal and banner announcements",
       {{"announcements", {notice(10, "modal"), notice(11, "banner"), notice(12, "list")}}},
       {"announcement:10"},
       1},
      {"announcements first, at most three",
       {{"announcements", {notice(20, "modal"), notice(21, "modal")}}, {"notifications", five}},
       {"announcement:20", "announcement:21", "notification:1"},
       0},
      {"four modal announcements",
       {{"announcements",
         {notice(30, "modal"), notice(31, "modal"), notice(32, "modal"), notice(33, "modal")}}},
       {"announcement:30", "announcement:31", "announcement:32"},
       0},
      {"acked and read notices stay in the lists only",
       {{"announcements", {notice(40, "modal", {{"acked", true}}), notice(41, "banner", {{"acked", true}})}},
        {"notifications", {notice(42, "modal", {{"is_read", true}}), notice(43, "banner")}}},
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller for each row, because the queue and the banners carry over from one feed to
    // the next.
    NotificationController fresh;
    fresh.post = service.post();
    fresh.configured = [] { return true; };
    reply(c.feed);
    run(fresh.feed(true));
    EXPECT_EQ(keys(fresh.modalQueue()), c.queued);
    EXPECT_EQ(int(fresh.banners().size()), c.banners);
    EXPECT_EQ(fresh.announcements().size(), c.feed.value("announcements", Json::array()).size());
    // The same reply again adds nothing.
    reply(c.feed);
    run(fresh.feed(true));
    // Entries already queued are recognised on the second feed, so a repeated poll does not pop up
    // the same notice twice.
    EXPECT_EQ(keys(fresh.modalQueue()), c.queued);
    EXPECT_EQ(int(fresh.banners().size()), c.banners);
  }
}

TEST_F(Notify, NotificationsAreNeverForcedAndADismissalQueuesTheNext) {
  reply({{"notifications",
          {notice(1, "modal", {{"force_ack", true}}), notice(2, "modal"), notice(3, "modal"),
           notice(4, "modal"), notice(5, "modal")}}});
  run(ctl.feed(true));
  ASSERT_EQ(keys(ctl.modalQueue()), (QStringList{"notification:1", "notification:2", "notification:3"}));
  // The service sent force_ack true for this one; the controller cleared it, as forcing is
  // reserved for announcements.
  EXPECT_EQ(ctl.modalQueue()[0]["force_ack"], false);
  // Taking out the middle entry frees one place. Notification 4, left out at first, moves in at
  // the end and 5 goes on waiting.
  run(ctl.dismissModal(ctl.modalQueue()[1]));
  EXPECT_EQ(keys(ctl.modalQueue()), (QStringList{"notification:1", "notification:3", "notification:4"}));
  // Dismissing a notification marks it read, both at the service and in the local list.
  EXPECT_EQ(service.bodies(ApiPaths::notifyRead), (std::vector<Json>{{{"id", 2}}}));
  EXPECT_EQ(ctl.notifications()[1]["is_read"], true);
}

TEST_F(Notify, UnreadCountAndAckEvenWhenTheServiceFails) {
  reply({{"unread_count", 2},
         {"ts", 1700000000},
         {"announcements", {notice(1, "modal"), notice(2, "banner"), notice(3, "list", {{"acked", true}})}}});
  QSignalSpy unread(&ctl, &NotificationController::unreadCountChanged);
  run(ctl.feed(true));
  // The service's 2 plus two announcements not yet acknowledged; the third is acked and adds
  // nothing.
  EXPECT_EQ(ctl.unreadCount(), 4);
  EXPECT_EQ(unread.count(), 1);
  EXPECT_EQ(ctl.serverTs(), 1700000000);

  // The first ack fails at the service. The banner must vanish and the local entry be marked all
  // the same, without an exception reaching the caller.
  service.replies[ApiPaths::notifyAck].push_back("fail");
  run(ctl.ack(2));
  EXPECT_TRUE(ctl.banners().empty());
  EXPECT_EQ(ctl.announcements()[1]["acked"], true);
  run(ctl.ack(1));
  EXPECT_TRUE(ctl.modalQueue().empty());
  // No notifications were listed and every announcement is now acked, so the count ends at 0 and
  // the 2 reported by the service no longer matters.
  EXPECT_EQ(ctl.unreadCount(), 0) << "recounted from the lists";
}

TEST_F(Notify, AckAllLeavesForcedAnnouncements) {
  reply({{"announcements", {notice(7, "modal", {{"force_ack", true}})}},
         {"notifications", {notice(8, "modal"), notice(9, "modal"), notice(10, "list")}}});
  run(ctl.feed(true));
  ASSERT_EQ(ctl.modalQueue().size(), 3u);
  // Works through the queue: notifications 8 and 9 are marked read one by one, the forced
  // announcement 7 stays, and 10 is untouched because it was never queued.
  run(ctl.ackAllPendingModals());
  EXPECT_EQ(keys(ctl.modalQueue()), (QStringList{"announcement:7"}));
  EXPECT_EQ(service.bodies(ApiPaths::notifyRead), (std::vector<Json>{{{"id", 8}}, {{"id", 9}}}));
  EXPECT_TRUE(service.bodies(ApiPaths::notifyAck).empty());
  run(ctl.readAll());
  EXPECT_EQ(service.bodies(ApiPaths::notifyReadAll), (std::vector<Json>{Json::object()}));
  for (const Json& n : ctl.notifications()) EXPECT_EQ(n["is_read"], true);
  // readAll covers notifications, so announcement 7 still counts as unread.
  EXPECT_EQ(ctl.unreadCount(), 1);
}

TEST_F(Notify, RefreshToastsAndBadReplies) {
  QSignalSpy toasts(&UiFeedback::instance(), &UiFeedback::toast);
  // The second argument of the toast signal is the text. Empty means that no toast was shown yet.
  auto lastToast = [&] { return toasts.isEmpty() ? QString() : toasts.last()[1].toString(); };
  reply({{"announcements", {notice(1, "list")}}});
  run(ctl.feed(false));
  EXPECT_EQ(lastToast(), Tr::t("notify_refreshed"));
  // The same notice again: the refresh succeeds but has nothing new to report, which gives a
  // different text.
  reply({{"announcements", {notice(1, "list")}}});
  run(ctl.feed(false));
  EXPECT_EQ(lastToast(), Tr::t("notify_no_new"));
  const int shown = int(toasts.count());
  // An empty object is treated as no answer, so the lists stay and loading still has to end.
  reply(Json::object());
  run(ctl.feed(false));
  EXPECT_EQ(toasts.count(), shown) << "an empty reply changes nothing and shows nothing";
  EXPECT_FALSE(ctl.loading());

  service.replies[ApiPaths::helpArticles].push_back({{"articles", {{{"id", 1}, {"title", "How"}}}}});
  // One malformed list rejects the whole reply. The valid notification beside it is not queued,
  // and the list from the earlier feed remains.
  reply({{"announcements", "not a list"}, {"notifications", {notice(5, "modal")}}});
  run(ctl.feed(true));
  EXPECT_EQ(ctl.announcements().size(), 1u) << "a bad reply changes no list";
  EXPECT_TRUE(ctl.modalQueue().empty());
  EXPECT_EQ(ctl.helpArticleList().size(), 1u) << "the help articles are still fetched";
  // The request carries the locale that the fixture set.
  EXPECT_EQ(service.bodies(ApiPaths::notifyFeed).back(), (Json{{"locale", "en_US"}}));

  // Without a configured API a manual refresh sends no request, yet the user still gets the
  // "nothing new" toast.
  NotificationController unconfigured;
  unconfigured.configured = [] { return false; };
  unconfigured.post = service.post();
  const size_t calls = service.calls.size();
  run(unconfigured.feed(false));
  EXPECT_EQ(service.calls.size(), calls);
  EXPECT_EQ(lastToast(), Tr::t("notify_no_new"));
}

}  // namespace
