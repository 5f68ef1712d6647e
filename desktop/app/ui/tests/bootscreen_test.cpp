/*
 * Tests the start-up error screen and the feedback layer, on real QML windows. The BootErrorScreen
 * tests feed errors from sample() to a BootErrorModel and check its texts, its copy state and
 * grabbed images of its window. The RootView tests drive a page that cannot load, the snackbars
 * and toasts, and the confirm and busy calls. UiShell::instance() and UiFeedback::instance() are
 * shared within a run, so tests that change the locale or the page area put it back at their end.
 * main() must create the application, translator and font before the tests run.
 */
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQuickItem>

#include "app/core/async/Clock.h"
#include "app/core/locator/Registry.h"
#include "app/i18n/AppTranslation.h"
#include "app/routes/AppPages.h"
#include "app/ui/BootErrorModel.h"
#include "app/ui/UiFeedback.h"
#include "app/ui/UiShell.h"

namespace {

// The time is fixed so that the details text can be compared with a literal. Types other than
// noAdmin share one two-line message.
BootError sample(BootErrorType type) {
  return BootError(type == BootErrorType::noAdmin
                       ? "Process is not running with administrator privileges"
                       : "core did not answer on 127.0.0.1:35999\nRuntime files: present",
                   type, QDateTime(QDate(2026, 12, 15), QTime(20, 30, 0)));
}

TEST(BootErrorScreen, ModelFollowsTheMachineLanguage) {
  struct Case {
    const char* tag;
    BootErrorType type;
    const char* title;
    const char* problem;
    bool expanded;
  };
  // Both Chinese tags, Hans and TW, expect the same traditional texts, and French, which has no
  // row of its own texts, expects English. Details start closed for noAdmin and storageAccess and
  // open for the other three types.
  const Case cases[] = {
      {"en-US", BootErrorType::noAdmin, "Application failed to start", "Administrator privileges required",
       false},
      {"zh-Hans-CN", BootErrorType::daemonStart, "應用啟動失敗", "無法啟動後台服務", true},
      {"zh-TW", BootErrorType::runtimeMissing, "應用啟動失敗", "核心元件缺失或無法存取", true},
      {"ru-RU", BootErrorType::daemonNotResponding, "Не удалось запустить приложение",
       "Фоновая служба не отвечает", true},
      {"fr-FR", BootErrorType::storageAccess, "Application failed to start",
       "Cannot access configuration files", false},
  };
  for (const Case& c : cases) {
    BootErrorModel m(sample(c.type), c.tag);
    EXPECT_EQ(m.titleText(), QString::fromUtf8(c.title)) << c.tag;
    EXPECT_EQ(m.problem(), QString::fromUtf8(c.problem)) << c.tag;
    EXPECT_EQ(m.detailsExpanded(), c.expanded) << c.tag;
    EXPECT_TRUE(m.causeLines().first().startsWith("• ")) << c.tag;
    EXPECT_TRUE(m.actionLines().first().startsWith("1. ")) << c.tag;
    // A prefix check, so whatever follows the seconds of the time, and the message after it, stay
    // free to change.
    EXPECT_TRUE(
        m.detailsText().startsWith("stage: " + bootErrorTypeName(c.type) + "\ntime: 2026-12-15T20:30:00"))
        << c.tag;
  }
}

TEST(BootErrorScreen, CopyShowsCopiedForAWhile) {
  // A static setting: the 300 ms stay in force for the tests that run after this one.
  BootErrorModel::copiedMs = 300;
  BootErrorModel m(sample(BootErrorType::daemonStart), "ru-RU");
  EXPECT_EQ(m.copyText(), "Скопировать детали");
  QSignalSpy spy(&m, &BootErrorModel::copiedChanged);
  m.copyDetails();
  EXPECT_TRUE(m.copied());
  EXPECT_EQ(m.copyText(), "Скопировано");
  // The first change comes inside copyDetails(), the second when the label falls back. wait() sees
  // only signals that arrive after it starts, so the count covers a second one that is already in.
  ASSERT_TRUE(spy.wait(5000) || spy.size() >= 2);
  EXPECT_FALSE(m.copied());
  // daemonStart opens with its details expanded, so one toggle closes them.
  m.toggleDetails();
  EXPECT_FALSE(m.detailsExpanded());
}

// Saves 2 types x 3 languages x 2 detail states = 12 images, for instance
// bootError-noAdmin-zh-open.png. The environment variable moves the output folder.
TEST(BootErrorScreen, Screenshots) {
  const QString out = qEnvironmentVariable("BRIMO_SCREENSHOT_DIR", QDir::currentPath() + "/screenshots");
  QDir().mkpath(out);
  QQmlEngine engine;
  UiShell::exposeContext(engine);
  struct Type {
    BootErrorType type;
    const char* name;
  };
  for (const Type t :
       {Type{BootErrorType::noAdmin, "noAdmin"}, Type{BootErrorType::daemonStart, "daemonStart"}}) {
    for (const char* lang : {"zh", "en", "ru"}) {
      for (const bool open : {false, true}) {
        QObject* modelObj = nullptr;
        std::unique_ptr<QQuickWindow> w(
            UiShell::createBootErrorWindow(engine, sample(t.type), lang, &modelObj));
        ASSERT_TRUE(w) << t.name;
        auto* model = qobject_cast<BootErrorModel*>(modelObj);
        model->setDetailsExpanded(open);
        w->resize(720, 900);
        w->show();
        // Grabbing before the window is exposed could give an image with nothing drawn.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        const QImage img = w->grabWindow();
        ASSERT_FALSE(img.isNull());
        // A blank frame has one colour, so eight different ones show that something was drawn.
        // Looking at every 7th pixel is enough, and the outer loop stops after the row that
        // reaches eight.
        QSet<QRgb> colours;
        for (int y = 0; y < img.height() && colours.size() < 8; y += 7) {
          for (int x = 0; x < img.width(); x += 7) colours.insert(img.pixel(x, y));
        }
        EXPECT_GE(colours.size(), 8) << "empty grab: " << t.name << " " << lang;
        const QString file =
            QStringLiteral("%1/bootError-%2-%3-%4.png").arg(out, t.name, lang, open ? "open" : "closed");
        EXPECT_TRUE(img.save(file)) << file.toStdString();
      }
    }
  }
}

TEST(RootView, BrokenPageShowsThePageErrorText) {
  QQmlEngine engine;
  UiShell::exposeContext(engine);
  Navigator nav(0);
  // Ties /market to a QML file that does not exist, which is what makes the page fail to load.
  PageRegistrar broken(0, "/market", QUrl("qrc:/qt/qml/Brimo/NoSuchPage.qml"));
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Brimo/NavigatorView.qml"));
  std::unique_ptr<QObject> view(
      component.createWithInitialProperties({{"navigator", QVariant::fromValue<QObject*>(&nav)}}));
  ASSERT_TRUE(view) << component.errorString().toStdString();
  // Navigation itself must still succeed; the failure shows up only in the page on top of the
  // stack.
  ASSERT_TRUE(nav.offAllNamed("/market"));
  auto* stack = view->property("stack").value<QObject*>();
  ASSERT_TRUE(stack);
  auto* top = stack->property("currentItem").value<QObject*>();
  ASSERT_TRUE(top);
  // Looks the text up afresh on each call, so a change made by a locale switch is seen. Without a
  // matching child it returns a null string, which fails the comparison.
  auto shownText = [&] {
    for (QObject* child : top->findChildren<QObject*>("pageErrorText"))
      return child->property("text").toString();
    return QString();
  };
  // One fixed text, whatever the display language.
  for (const char* locale : {"zh_TW", "en_US", "ru_RU", "zh_CN"}) {
    UiShell::instance().setLocale(locale);
    EXPECT_EQ(shownText(), QString::fromUtf8("頁面暫時無法顯示，請切換頁面或重新打開軟件。")) << locale;
  }
  // Back to the locale that main() chose, for the tests that follow.
  UiShell::instance().setLocale("zh_TW");
}

// Where feedback shows and for how long: a toast in the middle of the window
// for 2 s; snackbars inside the page area (clear of the rail and the status
// panel), at the bottom for 2 s, or at the top for 3 s one after another.
TEST(RootView, FeedbackPlacesAndTimes) {
  QQmlEngine engine;
  UiShell::exposeContext(engine);
  QQmlComponent c(&engine);
  c.setData(
      "import QtQuick\nimport Brimo\nWindow { width: 1000; height: 700; visible: true\n"
      "  FeedbackLayer { anchors.fill: parent } }",
      QUrl("qrc:/test/FeedbackWindow.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(c.create()));
  ASSERT_TRUE(window) << c.errorString().toStdString();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  UiFeedback& f = UiFeedback::instance();
  // x, y, width, height: the page area spans x 270 to 730 and y 40 to 700, which gives the limits
  // checked below.
  f.setPageArea(270, 40, 460, 660);
  QQuickItem* snack = window->findChild<QQuickItem*>("snackbar");
  ASSERT_NE(snack, nullptr);
  // Measured in window coordinates at each call, since the snackbar moves between bottom and top.
  auto box = [&] { return snack->mapRectToScene(QRectF(0, 0, snack->width(), snack->height())); };

  // The layer's timers run on the client's clock: time moves only here.
  async::ManualClock clock;
  // Must be in place before the first snackbar, or its timer would run on real time and advance()
  // would not end it.
  async::ScopedClock useClock(clock);

  f.showSnackbar("", "bottom");
  ASSERT_TRUE(snack->isVisible());
  EXPECT_GE(box().left(), 270);
  EXPECT_LE(box().right(), 730);
  EXPECT_GT(box().top(), 500) << "at the bottom";
  // One millisecond short of the limit and then the last one: this pins the duration to exactly
  // 2000 ms.
  clock.advance(1999);
  EXPECT_TRUE(snack->isVisible()) << "2 s";
  clock.advance(1);
  EXPECT_FALSE(snack->isVisible()) << "2 s";

  f.showSnackbarTop("OK", "first");
  // Queued behind the first; the first keeps its full 3 s and is not replaced.
  f.showSnackbarTop("OK", "second");
  ASSERT_TRUE(snack->isVisible());
  EXPECT_LT(box().top(), 100) << "at the top";
  EXPECT_EQ(snack->property("text").toString(), "first");
  clock.advance(2999);
  EXPECT_EQ(snack->property("text").toString(), "first") << "3 s each";
  clock.advance(1);
  EXPECT_EQ(snack->property("text").toString(), "second") << "then the next";
  f.hideSnackbar();
  EXPECT_FALSE(snack->isVisible());
  // Runs past the time "second" had left, so a leftover timer or queue entry that brought it back
  // would be noticed.
  clock.advance(3000);
  EXPECT_FALSE(snack->isVisible()) << "a hidden one stays hidden";

  QQuickItem* toast = window->findChild<QQuickItem*>("toast");
  ASSERT_NE(toast, nullptr);
  f.toastError("wrong");
  clock.advance(1999);
  ASSERT_TRUE(toast->isVisible()) << "readable for 2 s";
  // The middle of the 1000 x 700 window is (500, 350). The page area's middle would be (500, 370),
  // so the y check tells the two apart.
  const QPointF mid = toast->mapToScene(QPointF(toast->width() / 2, toast->height() / 2));
  EXPECT_NEAR(mid.x(), 500, 2);
  EXPECT_NEAR(mid.y(), 350, 2);
  clock.advance(1);
  EXPECT_FALSE(toast->isVisible());
  // A new toast has its own 2 s.
  f.toastInfo("one");
  clock.advance(1500);
  f.toastInfo("two");
  // 3000 ms after "one" but 1500 ms after "two": the end of "one" at 2000 has passed, and "two"
  // has 500 ms left.
  clock.advance(1500);
  EXPECT_TRUE(toast->isVisible()) << "the first toast's end does not hide the second";
  clock.advance(500);
  EXPECT_FALSE(toast->isVisible());
  // Clears the page area on the shared instance again.
  f.setPageArea(0, 0, 0, 0);
}

// Plays the user: answers the next confirmation with the given value. The connection is made
// before confirm() emits, and it is queued so that the answer arrives from the event loop, once
// confirm() is already waiting.
QCoro::Task<bool> confirmAnswered(UiFeedback& f, bool answer) {
  QObject::connect(
      &f, &UiFeedback::confirmRequested, &f, [&f, answer](int id) { f.answer(id, answer); },
      Qt::QueuedConnection);
  const bool result = co_await f.confirm("title", "text");
  // Without this the handler of the first call would also answer the second confirmation, with the
  // first call's value.
  QObject::disconnect(&f, &UiFeedback::confirmRequested, nullptr, nullptr);
  co_return result;
}

// Two opposite answers in a row show that the second result is not left over from the first.
TEST(RootView, ConfirmationWaitsForItsOwnAnswer) {
  UiFeedback& f = UiFeedback::instance();
  EXPECT_TRUE(QCoro::waitFor(confirmAnswered(f, true)));
  EXPECT_FALSE(QCoro::waitFor(confirmAnswered(f, false)));
  f.showBusy("loading");
  EXPECT_TRUE(f.busy());
  f.closeBusy();
  EXPECT_FALSE(f.busy());
}

}  // namespace

// The test windows need a QGuiApplication, so this main() replaces the stock one. The translator
// lives on this stack frame and so outlasts the tests that use it.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  TableTranslator translator;
  QCoreApplication::installTranslator(&translator);
  Tr::setLocale("zh_TW");
  QFont font;
  // Named families with Chinese glyphs and a fixed pixel size keep the screenshots comparable
  // between machines that have these fonts.
  font.setFamilies({"DejaVu Sans", "Noto Sans CJK TC", "Noto Sans CJK SC"});
  font.setPixelSize(14);
  QGuiApplication::setFont(font);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
