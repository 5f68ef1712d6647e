// Against the fake service, over a verified device session: the poll's
// sync.all fills the real controllers, the poll's version reaches the VPN
// controller, the feed fills the notification controller, and read, ack and
// readAll reach the service encrypted.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/async/Clock.h"
#include "app/core/events/Poll.h"
#include "app/core/handshake/Handshake.h"
#include "app/core/handshake/tests/DeviceSessionPeer.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/services/Api.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/NotificationController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/utils/cache/Cache.h"
#include "app/utils/sql/Dbase.h"

using testpeer::DeviceSessionPeer;
using testpeer::run;
using Json = ctl::Json;

namespace {

// Runs one poll round through the real handshake, API and controllers with scripted replies, then
// checks what arrived in the controllers and what the peer received back.
TEST(ControllerFlow, SyncAndFeedFillTheControllers) {
  static int argc = 1;
  static char name[] = "controller_flow_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  DeviceSessionPeer& peer = DeviceSessionPeer::get();
  QTemporaryDir dir;
  sql::Dbase::instance().setAppSupportDir(dir.path());
  sql::Dbase::instance().setDeviceIdSource([] { return QString("device-ctl-flow-01"); });

  storage::SessionStore store;
  // Starts with no device session and event version 0, so nothing kept from an earlier run affects
  // the handshake or the first poll.
  store.clearDeviceTokenAndSession();
  store.setEventVersion(0);
  storage::DeviceKeys keys{store, [] { return QString("device-ctl-flow-01"); }};
  handshake::HandshakeService hs(store, keys);
  run(services::Api::configure(keys, hs, store));

  // Empties the locator before registering. The references taken below stay valid until the reset
  // at the end, so nothing may use them after it.
  ServiceLocator::instance().reset();
  AppController& app = Get::put(std::make_unique<AppController>(), true);
  UserController& user = Get::put(std::make_unique<UserController>(), true);
  VpnController& vpn = Get::put(std::make_unique<VpnController>(), true);
  NotificationController& notify = NotificationController::ensureRegistered();
  run(vpn._bootstrap());

  // The poll reply carries the version directly, but for user data just an event: "sync.all" makes
  // the client fetch /events/sync, and the pending "notify" makes it fetch the feed.
  peer.script(
      "/events/poll",
      Json::array({{{"data",
                     {{"ver", 5},
                      {"version", {{"ver", "1.3.22"}, {"url", "https://dl.example.test/1.3.22"}}},
                      {"events", {{{"d", {{"event", "sync.all"}, {"pending", {"notify", "user"}}}}}}}}}}}));
  // One reply feeds three controllers: "conf" goes to the application, "user" and "tokenList" to
  // the user, and "areaList" to the VPN controller.
  peer.script(
      "/events/sync",
      Json::array({{{"data",
                     {{"conf", {{"website", "https://brimo.example.test"}, {"private_node_entry", "1"}}},
                      {"user",
                       {{"username", "demo@brimo.test"},
                        {"grade", 1},
                        {"timeLeft", 500},
                        {"group", {{"code", "diamond"}}}}},
                      {"areaList",
                       {{{"code", "jp"}, {"langname", {{"us", "Japan"}}}, {"icon", "jp"}, {"img", "webp"}}}},
                      {"tokenList", {{{"deviceid", "other"}, {"did", 1}}}}}}}}));
  // Notification 42 has no display_type, so it appears in the list without popping up.
  peer.script(
      "/notify/feed",
      Json::array({{{"data",
                     {{"unread_count", 1},
                      {"announcements", {{{"id", 31}, {"display_type", "modal"}}}},
                      {"notifications", {{{"id", 41}, {"display_type", "modal"}}, {{"id", 42}}}}}}}}));
  // Fed twice: when the poll finds the feed due, and for the pending "notify".
  peer.script("/help/articles",
              Json::array({{{"times", 2}, {"data", {{"articles", {{{"id", 1}, {"title", "Start"}}}}}}}}));

  async::ManualClock clock;
  clock.autoAdvance = true;
  events::PollService& poll = events::PollService::instance();
  // The loop would poll forever. Its first sleep on the manual clock stops it, so the test sees
  // the work done up to there and waits no real time.
  clock.onSleep = [&](qint64) { poll.stop(); };
  // Must be in place before the poll starts; otherwise its sleeps would not reach the hook above.
  async::ScopedClock useClock(clock);
  poll.resetForTests();
  poll.configure(keys, hs, store);
  run(poll.start());
  // start() returns while the loop is still running, so the checks below have to wait for its end.
  run(poll.loopEnded());
  EXPECT_EQ(poll.failures(), 0);

  EXPECT_EQ(app.getConf("website").toString(), "https://brimo.example.test");
  EXPECT_TRUE(app.privateNodeEntryEnabled());
  EXPECT_TRUE(user.loginOK());
  EXPECT_EQ(user.getVip().isEmpty(), false);
  EXPECT_TRUE(user.isVip());
  EXPECT_EQ(user.tokenList().size(), 1u);
  ASSERT_EQ(vpn.areas().size(), 1u);
  // The picture name is joined from two fields: "jp" and "webp" give "jp.webp".
  EXPECT_EQ(vpn.areas()[0]["icon"], "jp.webp");
  // One area was sent; the second entry is the automatic choice that is listed with the areas.
  EXPECT_EQ(vpn.getVpnList().size(), 2u) << "the areas replace the stand-by countries";
  EXPECT_EQ(vpn.getVersionUrl(), "https://dl.example.test/1.3.22");
  // The service counted 1 unread and the announcement not yet acknowledged adds 1. Fetching the
  // feed twice must not count it again.
  EXPECT_EQ(notify.unreadCount(), 2);
  // Announcement 31 and notification 41, both modal.
  EXPECT_EQ(notify.modalQueue().size(), 2u);
  EXPECT_EQ(notify.helpArticleList().size(), 1u);

  run(notify.read(42));
  // Announcements are queued first, so entry 0 is number 31 and its dismissal goes to /notify/ack
  // instead of /notify/read.
  run(notify.dismissModal(notify.modalQueue()[0]));  // the announcement: acknowledged
  run(notify.readAll());
  // "plain" is the request body as the peer decrypted it, so these checks cover the encrypted path
  // as well as the content.
  EXPECT_EQ(peer.requests("/notify/read")[0]["plain"], (Json{{"id", 42}}));
  EXPECT_EQ(peer.requests("/notify/ack")[0]["plain"], (Json{{"id", 31}}));
  EXPECT_EQ(peer.requests("/notify/read_all")[0]["plain"], Json::object());
  EXPECT_EQ(notify.unreadCount(), 0);

  // Controllers go first, while the database is still open; the database is closed before its
  // temporary folder is deleted on return.
  ServiceLocator::instance().reset();
  sql::Dbase::instance().close();
}

}  // namespace
