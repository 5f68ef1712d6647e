// The information centre's taps and read-all against the fake service, over
// a verified device session: an unread notification sends one "read" before
// its detail opens, a read one sends nothing, an id that is not an integer is
// never sent, an announcement is acknowledged once, and read-all leaves the
// announcements as they were.
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/handshake/Handshake.h"
#include "app/core/handshake/tests/DeviceSessionPeer.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/net/NetClient.h"
#include "app/core/services/Api.h"
#include "app/global/controller/NotificationController.h"
#include "app/global/controller/JsonRead.h"
#include "app/modules/notice/NoticeBridge.h"
#include "app/utils/sql/Dbase.h"

using testpeer::DeviceSessionPeer;
using testpeer::run;
using Json = ctl::Json;

namespace {

QVariantMap item(const NotificationController& c, bool announcement, int index) {
  const Json& list = announcement ? c.announcements() : c.notifications();
  return ctl::toVariant(list[size_t(index)]).toMap();
}

void waitFor(QSignalSpy& spy, int count) {
  for (int i = 0; i < 200 && spy.count() < count; ++i) spy.wait(50);
}

TEST(NotifyCenterFlow, TapsAndReadAllAgainstTheService) {
  static int argc = 1;
  static char name[] = "notify_center_flow_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  DeviceSessionPeer& peer = DeviceSessionPeer::get();
  QTemporaryDir dir;
  sql::Dbase::instance().setAppSupportDir(dir.path());
  sql::Dbase::instance().setDeviceIdSource([] { return QString("device-notice-flow-01"); });
  storage::SessionStore store;
  store.clearDeviceTokenAndSession();
  storage::DeviceKeys keys{store, [] { return QString("device-notice-flow-01"); }};
  handshake::HandshakeService hs(store, keys);
  run(services::Api::configure(keys, hs, store));
  ServiceLocator::instance().reset();
  NotificationController& notify = NotificationController::ensureRegistered();

  peer.script(
      "/notify/feed",
      Json::array({{{"data",
                     {{"unread_count", 2},
                      {"announcements", {{{"id", 31}, {"title", "A31"}}, {{"id", 32}, {"acked", true}}}},
                      {"notifications",
                       {{{"id", 41}, {"title", "N41"}, {"level", 2}},
                        {{"id", 42}, {"is_read", true}},
                        {{"id", "x-43"}, {"title", "odd id"}}}}}}}}));
  peer.script("/help/articles", Json::array({{{"data", {{"articles", Json::array()}}}}}));
  run(notify.feed(true));
  ASSERT_EQ(notify.notifications().size(), 3u);

  notice::NoticeBridge& bridge = notice::NoticeBridge::instance();
  QSignalSpy details(&bridge, &notice::NoticeBridge::detailRequested);

  bridge.tapNotification(item(notify, false, 0));
  waitFor(details, 1);
  ASSERT_EQ(details.count(), 1);
  EXPECT_EQ(details[0][0].toMap()["title"], "N41");
  EXPECT_EQ(peer.requests("/notify/read").size(), 1u);
  EXPECT_EQ(peer.requests("/notify/read")[0]["plain"], (Json{{"id", 41}}));
  EXPECT_TRUE(ctl::jtrue(notify.notifications()[0], "is_read"));

  // The row was built while unread; the list says read now: no second request.
  bridge.tapNotification(ctl::toVariant(Json{{"id", 41}, {"is_read", false}}).toMap());
  bridge.tapNotification(item(notify, false, 1));
  bridge.tapNotification(item(notify, false, 2));
  waitFor(details, 4);
  EXPECT_EQ(details.count(), 4);
  EXPECT_EQ(peer.requests("/notify/read").size(), 1u);

  const int unreadBefore = bridge.countUnflagged(notify.announcementsVariant(), "acked");
  EXPECT_EQ(unreadBefore, 1);
  run(notify.readAll());
  EXPECT_EQ(peer.requests("/notify/read_all").size(), 1u);
  EXPECT_EQ(bridge.countUnflagged(notify.notificationsVariant(), "is_read"), 0);
  EXPECT_EQ(bridge.countUnflagged(notify.announcementsVariant(), "acked"), 1)
      << "announcements keep their state";
  EXPECT_TRUE(peer.requests("/notify/ack").empty());

  bridge.tapAnnouncement(item(notify, true, 0));
  bridge.tapAnnouncement(item(notify, true, 1));  // acknowledged already
  waitFor(details, 6);
  EXPECT_EQ(details.count(), 6);
  ASSERT_EQ(peer.requests("/notify/ack").size(), 1u);
  EXPECT_EQ(peer.requests("/notify/ack")[0]["plain"], (Json{{"id", 31}}));
  EXPECT_EQ(bridge.countUnflagged(notify.announcementsVariant(), "acked"), 0);

  ServiceLocator::instance().reset();
  // The client's HTTP thread must end while the application is alive (and
  // before keys, handshake and store go): left to the exit, it opened a
  // connection while Qt's globals were being destroyed.
  services::Api::resetForTests();
  net::NetClient::resetInstance();
  sql::Dbase::instance().close();
}

}  // namespace
