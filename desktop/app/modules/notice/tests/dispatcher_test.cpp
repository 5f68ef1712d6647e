// The pop-up dispatcher over the real notification controller (its service
// calls answered by a fake): one pop-up at a time, the skip-all button, the
// forced pop-ups, and the 300 ms re-show of a notification closed by other
// code. The dialog is played by the test: it records each opening and
// closes when the dispatcher asks.
#include <QTimer>
#include <deque>
#include <map>

#include "app/core/async/Clock.h"
#include "app/core/services/ApiPaths.h"
#include "app/global/controller/NotificationController.h"
#include "app/global/controller/tests/ControllerFixture.h"
#include "app/modules/notice/NotifyDispatcher.h"

using ctltest::run;
using notice::NotifyDispatcher;
using services::ApiPaths;
using Json = ctl::Json;

namespace {

struct FakeService {
  std::deque<Json> feeds;
  std::vector<std::pair<QString, Json>> calls;
  events::Post post() {
    return [this](const QString& path, Json body) -> QCoro::Task<Json> {
      calls.emplace_back(path, body);
      if (path == ApiPaths::notifyFeed && !feeds.empty()) {
        Json f = feeds.front();
        feeds.pop_front();
        co_return f;
      }
      co_return Json::object();
    };
  }
  QStringList marks() const {  // "read:1", "ack:10" in call order
    QStringList out;
    for (const auto& [p, b] : calls) {
      if (p == ApiPaths::notifyRead) out << "read:" + QString::number(b["id"].get<qint64>());
      if (p == ApiPaths::notifyAck) out << "ack:" + QString::number(b["id"].get<qint64>());
    }
    return out;
  }
};

Json modal(int id, Json extra = Json::object()) {
  Json n{{"id", id}, {"title", "t" + std::to_string(id)}, {"display_type", "modal"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
  return n;
}

void pump(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class Dispatcher : public ctltest::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    ctl.post = service.post();
    ctl.configured = [] { return true; };
    async::Clock::setInstance(&clock);
    d = std::make_unique<NotifyDispatcher>();
    d->setController(&ctl);
    QObject::connect(d.get(), &NotifyDispatcher::openDialog, d.get(), [this] {
      opened << NotifyDispatcher::keyOf(d->entry());
      skipShown << d->skipAllVisible();
    });
    // The dialog goes on the next turn, as a real one does.
    QObject::connect(d.get(), &NotifyDispatcher::closeDialog, d.get(),
                     [this] { QTimer::singleShot(0, d.get(), [this] { d->dialogClosed(); }); });
  }
  void TearDown() override {
    // As the program does at quit: sleeping flows end while the dispatcher
    // lives, and a flow woken by its end resumes on the next turn (a queued
    // signal), which must still come.
    clock.stop();
    d.reset();
    pump();
    async::Clock::setInstance(nullptr);
    Fixture::TearDown();
  }
  void feed(Json f) {
    service.feeds.push_back(std::move(f));
    run(ctl.feed(true));
  }
  FakeService service;
  NotificationController ctl;
  async::ManualClock clock;
  std::unique_ptr<NotifyDispatcher> d;
  QStringList opened;
  QList<bool> skipShown;
};

TEST_F(Dispatcher, ShowsQueuedPopUpsOneAfterTheOther) {
  feed({{"announcements", {modal(10)}}, {"notifications", {modal(1), modal(2)}}});
  ASSERT_EQ(ctl.modalQueue().size(), 3u);
  d->start();
  pump();
  EXPECT_EQ(opened, QStringList{"announcement:10"});
  // Every queue change asks for a pop-up; only one is open.
  emit ctl.modalQueueChanged();
  pump();
  EXPECT_EQ(opened.size(), 1);
  EXPECT_TRUE(d->closableOutside());
  for (int i = 0; i < 3; ++i) {
    d->acknowledge();
    d->acknowledge();  // a second tap does nothing
    pump();
  }
  EXPECT_EQ(opened, (QStringList{"announcement:10", "notification:1", "notification:2"}));
  EXPECT_EQ(skipShown, (QList<bool>{true, true, false}));
  EXPECT_EQ(service.marks(), (QStringList{"ack:10", "read:1", "read:2"}));
  EXPECT_TRUE(ctl.modalQueue().empty());
  EXPECT_FALSE(d->showing());
}

TEST_F(Dispatcher, SkipAllMarksEveryQueuedPopUpAndShowsNoMore) {
  feed({{"notifications", {modal(1), modal(2), modal(3)}}});
  d->start();
  pump();
  ASSERT_EQ(opened, QStringList{"notification:1"});
  ASSERT_TRUE(d->skipAllVisible());
  d->skipAll();
  d->acknowledge();  // the pop-up is handled already
  pump();
  EXPECT_EQ(opened, QStringList{"notification:1"});
  EXPECT_EQ(service.marks(), (QStringList{"read:1", "read:2", "read:3"}));
  EXPECT_TRUE(ctl.modalQueue().empty());
}

TEST_F(Dispatcher, ForcedAnnouncementOffersNeitherSkipAllNorATapOutside) {
  feed({{"announcements", {modal(20, {{"force_ack", true}, {"action_url", "app://orders"}}), modal(21)}}});
  d->start();
  pump();
  ASSERT_EQ(opened, QStringList{"announcement:20"});
  EXPECT_TRUE(d->forced());
  EXPECT_FALSE(d->skipAllVisible());
  EXPECT_FALSE(d->closableOutside());
  EXPECT_EQ(d->link(), "app://orders");
  d->acknowledge();
  pump();
  EXPECT_EQ(opened, (QStringList{"announcement:20", "announcement:21"}));
  EXPECT_FALSE(d->forced());
  EXPECT_FALSE(d->skipAllVisible()) << "the last one";
  EXPECT_TRUE(d->closableOutside());
}

TEST_F(Dispatcher, NotificationClosedByOtherCodeShowsAgainAfter300Ms) {
  feed({{"notifications", {modal(1)}}});
  d->start();
  pump();
  ASSERT_EQ(opened, QStringList{"notification:1"});
  d->dialogClosed();  // not through a button
  pump();
  EXPECT_EQ(opened.size(), 1);
  clock.advance(299);
  pump();
  EXPECT_EQ(opened.size(), 1);
  clock.advance(1);
  pump();
  EXPECT_EQ(opened, (QStringList{"notification:1", "notification:1"}));
  EXPECT_TRUE(service.marks().isEmpty());
}

TEST_F(Dispatcher, AnnouncementClosedOutsideStaysQueuedAndIsNotShownAgain) {
  feed({{"announcements", {modal(30)}}});
  d->start();
  pump();
  ASSERT_EQ(opened, QStringList{"announcement:30"});
  d->dialogClosed();
  pump();
  clock.advance(1000);
  pump();
  EXPECT_EQ(opened.size(), 1);
  EXPECT_EQ(ctl.modalQueue().size(), 1u) << "left unacknowledged";
  // A new dispatcher (a new home page) shows it again.
  NotifyDispatcher again;
  again.setController(&ctl);
  int shows = 0;
  QObject::connect(&again, &NotifyDispatcher::openDialog, &again, [&] { ++shows; });
  again.start();
  pump();
  EXPECT_EQ(shows, 1);
}

TEST_F(Dispatcher, OffScreenShowsNothing) {
  feed({{"notifications", {modal(1)}}});
  d->setActive(false);
  d->start();
  pump();
  EXPECT_TRUE(opened.isEmpty());
  d->setActive(true);
  pump();
  EXPECT_EQ(opened, QStringList{"notification:1"});
}

}  // namespace
