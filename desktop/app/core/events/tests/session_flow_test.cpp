// The whole chain against the fake service: a verified device session, the
// poll through the encrypted facade, and a sync.all that fills the rows.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/async/Clock.h"
#include "app/core/events/Poll.h"
#include "app/core/handshake/Handshake.h"
#include "app/core/handshake/tests/DeviceSessionPeer.h"
#include "app/core/services/Api.h"
#include "app/utils/sql/Dbase.h"
#include "app/utils/sql/Rows.h"

using namespace events;
using testpeer::DeviceSessionPeer;
using testpeer::run;

namespace {

// Unlike the tests with a scripted Post, nothing between the poll and the peer is replaced here,
// so a mismatch between handshake, encryption and polling would show up.
TEST(SessionFlow, PollAndSyncOverAVerifiedSession) {
  static int argc = 1;
  static char name[] = "session_flow_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  DeviceSessionPeer& peer = DeviceSessionPeer::get();
  QTemporaryDir dir;
  sql::Dbase::instance().setAppSupportDir(dir.path());
  sql::Dbase::instance().setDeviceIdSource([] { return QString("device-flow-0001"); });

  storage::SessionStore store;
  // With no token and no session stored, the first request has to register the device and then
  // shake hands.
  store.clearDeviceTokenAndSession();
  store.setEventVersion(0);
  storage::DeviceKeys keys{store, [] { return QString("device-flow-0001"); }};
  handshake::HandshakeService hs(store, keys);
  run(services::Api::configure(keys, hs, store));

  // A single poll answer carries both a new event version and a sync.all, so one poll must store
  // the version and trigger the sync.
  peer.script("/events/poll",
              Json::array({{{"data", {{"ver", 12}, {"events", {{{"d", {{"event", "sync.all"}}}}}}}}}}));
  peer.script("/events/sync",
              Json::array({{{"data",
                             {{"areaList", {{{"langname", "JP"}, {"icon", "jp"}, {"img", "svg"}}}},
                              {"tokenList", {{{"id", 3}}}},
                              {"ver", {{"ver", "1.3.21"}}}}}}}));
  int pauses = 0;
  PollService& poll = PollService::instance();
  async::ManualClock clock;
  clock.autoAdvance = true;
  // Stops at the second pause, which gives exactly two polls: one that brings the events and one
  // that shows what was learned from them.
  clock.onSleep = [&](qint64) {
    if (++pauses >= 2) poll.stop();
  };
  async::ScopedClock useClock(clock);
  poll.configure(keys, hs, store);
  run(poll.start());
  run(poll.loopEnded());

  EXPECT_EQ(poll.failures(), 0);
  EXPECT_EQ(poll.sinceVer(), 12);
  EXPECT_EQ(store.getEventVersion().value_or(0), 12);
  ASSERT_TRUE(sql::Sys::find("areaList"));
  // The icon "jp" was joined with its "img" value "svg" before being stored.
  EXPECT_EQ(sql::Sys::find("areaList")->value[0]["icon"], "jp.svg");
  EXPECT_EQ(sql::Sys::find("tokenList")->value, (Json{{{"id", 3}}}));
  EXPECT_EQ(sql::Sys::find("version")->value, (Json{{"ver", "1.3.21"}}));

  const Json polls = peer.requests("/events/poll");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0]["plain"]["since_ver"], 0);
  // The second poll continues from the version the first one delivered, and no longer counts as
  // startup.
  EXPECT_EQ(polls[1]["plain"]["since_ver"], 12);
  EXPECT_EQ(polls[1]["plain"]["is_startup"], false);
  // Two polls and a sync share one session.
  EXPECT_EQ(peer.requests("/device/handshake").size(), 1u);
  // Closed while the temporary directory still exists, since dir removes it on return.
  sql::Dbase::instance().close();
}

}  // namespace
