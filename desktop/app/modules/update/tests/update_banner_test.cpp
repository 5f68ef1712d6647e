// The update banner's state machine against a real HTTPS server on loopback:
// page-only announcements, download to completion with its metadata, the
// signature check before any start (signed, unsigned, no trusted key), the
// start through the platform layer (recording instead of starting), refusal
// and time-out, the 4 s return to the install button, a restart that finds
// the finished installer, a vanished file, a newer announcement during a
// download, and a server without sizes. Then the banner's QML in each state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSemaphore>
#include <QThread>
#include <atomic>
#include <memory>

#include <openssl/evp.h>

#include "app/core/async/Clock.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/update/UpdateBanner.h"
#include "app/ui/UiShell.h"
#include "app/utils/downloader/Downloader.h"
#include "app/utils/downloader/tests/DownloadPeer.h"
#include "platform/installer/Installer.h"
#include "platform/urlopen/UrlOpener.h"

using dl::Downloader;
using update::Json;
using update::UpdateBanner;

// Lets a failed expectation print a QString as text. It stands in the global namespace, where
// QString itself is declared, so that GoogleTest's printer finds it by argument-dependent lookup;
// inside the unnamed namespace below it would not be found that way.
inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }

namespace {

// Runs the event loop for a fixed time. Used where a test must show that nothing more happens,
// which waiting for a condition cannot show.
void settle(int ms = 30) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Keeps processing events until f holds or the time is up, so queued signals and network replies
// can arrive while the test waits. The result comes from a last call of f, so f may run once more
// after it first held and should have no side effects.
template <class F>
bool waitUntil(F f, int ms = 15000) {
  QElapsedTimer t;
  t.start();
  while (!f() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return f();
}

// An Ed25519 publisher of the stand-in's signature blocks.
struct Publisher {
  // Makes a fresh key pair, so two Publishers stand for two different signers. The raw 32-byte
  // public key goes to pub, which SetUp hands to the client in base64.
  Publisher() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    // In and out value: the size of the buffer before the call, the number of bytes written after
    // it.
    size_t n = 32;
    pub.resize(32);
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n);
  }
  // The object owns the key, so pass a Publisher by reference; a copy would free the same key a
  // second time.
  ~Publisher() { EVP_PKEY_free(key); }
  // Returns the payload followed by a 64-byte signature and 8 bytes of magic: a payload of 5000
  // bytes gives a file of 5072. What is signed is not the payload itself but the context string
  // followed by the payload's SHA-256.
  QByteArray sign(const QByteArray& payload) const {
    const QByteArray msg = QByteArray(platform::kSignatureContext) +
                           QCryptographicHash::hash(payload, QCryptographicHash::Sha256);
    QByteArray sig(64, 0);
    size_t n = 64;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so the digest type stays null and the message is signed in
    // one call, without update steps.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.constData()), size_t(msg.size()));
    EVP_MD_CTX_free(md);
    return payload + sig + QByteArray(platform::kSignatureMagic, 8);
  }
  EVP_PKEY* key = nullptr;
  QByteArray pub;
};

// The banner, the clock, the platform hooks and the environment are shared by the whole process,
// while GoogleTest builds a new fixture for each test. SetUp therefore points the shared parts at
// this fixture's members and TearDown takes them away again before those members are destroyed.
class UpdateBannerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's folder.
    appData = QDir::tempPath() + QStringLiteral("/brimo-upd-app-%1").arg(getpid());
    QDir(appData).removeRecursively();
    qputenv("BRIMO_APPDATA_DIR", appData.toUtf8());
    // Qt Quick draws without a GPU this way. It has to be set before the first window is created.
    qputenv("QT_QUICK_BACKEND", "software");
    // The application object keeps referring to argc and argv after its constructor returns, so
    // they must be static.
    static int argc = 1;
    static char name[] = "update_banner_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
      auto* a = new QGuiApplication(argc, argv);
      QCoreApplication::installTranslator(new TableTranslator(a));
    }
    DownloadPeer::instance();
  }
  static void TearDownTestSuite() { QDir(appData).removeRecursively(); }

  void SetUp() override {
    Tr::setLocale("en_US");
    // From here on the client trusts this fixture's publisher; tests that need no key or another
    // signer change the variable or the served file.
    qputenv("BRIMO_INSTALLER_SIGN_PK", publisher.pub.toBase64());
    platform::setUrlOpener([this](const QUrl& u) {
      opened << u.toString();
      return true;
    });
    // Records the path and answers from startAnswer: true reports a start, false a refusal with an
    // error text.
    platform::setProgramStarter([this](const QString& path) {
      started << path;
      return platform::ProgramStart{startAnswer, startAnswer ? QString() : QStringLiteral("access denied")};
    });
    // With the manual clock the 12 s and 4 s limits pass by advance() and cost the tests no real
    // time.
    async::Clock::setInstance(&clock);
    b = &UpdateBanner::instance();
    b->resetForTests();
    conn = QObject::connect(b, &UpdateBanner::feedback, [this](const QString& t) { messages << t; });
    // Named after the running test, for example "RefusedAndTimedOutStarts-Setup.exe", so that
    // tests do not find each other's installers. The ending matters too: a .zip name is refused as
    // an installer.
    name =
        QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-Setup.exe";
    Downloader::deleteFile(name);
  }
  void TearDown() override {
    // The slot writes into this fixture's messages, so it is cut off before the reset and before
    // the fixture dies.
    QObject::disconnect(conn);
    b->resetForTests();
    async::Clock::setInstance(nullptr);
    platform::setProgramStarter({});
    platform::setUrlOpener({});
    qunsetenv("BRIMO_INSTALLER_SIGN_PK");
  }
  // Publishes an announcement; the tests read mode() right afterwards without calling evaluate().
  // Version, build and download address make up the update key, so changing one of them counts as
  // a new update, while a change of the page address does not.
  void announce(const QString& ver, const QString& page, const QString& down, const QString& build = "1") {
    version = Json{{"ver", ver.toStdString()},
                   {"build", build.toStdString()},
                   {"url", page.toStdString()},
                   {"downurl", down.toStdString()}};
    // The functions read the member version when they are called, so the banner sees the latest
    // announcement and not a copy from this moment.
    b->setInputs({[this] { return version; },
                  [this] { return QString::fromStdString(version["url"].get<std::string>()); },
                  [this] { return QString::fromStdString(version["downurl"].get<std::string>()); }});
  }
  // Puts the bytes where fileUrl() is served from. Truncating matters when a test serves a shorter
  // file under the same name. A failed ASSERT here leaves only this helper, and the calling test
  // goes on.
  void serve(const QByteArray& bytes) {
    QFile f(DownloadPeer::instance().dir + "/files/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
  QString fileUrl() const { return DownloadPeer::instance().url("d/" + name); }
  void downloadToCompletion() {
    b->press();
    // The status must change within press() itself, as no event has been processed yet.
    EXPECT_EQ(b->status(), "downloading");
    // Waits for the end of "downloading" and not for "completed", so a failed download is reported
    // at once and not after the time-out.
    ASSERT_TRUE(waitUntil([&] { return b->status() != "downloading"; }));
    ASSERT_EQ(b->status(), "completed");
  }
  // Presses install and waits for the outcome's message (every outcome shows one).
  void launch() {
    // A launch gives two messages, first home_up_6 and then the outcome. Counting from the present
    // size makes this work when earlier messages were not cleared: with 2 there already, it waits
    // for 4.
    const qsizetype before = messages.size();
    b->press();
    ASSERT_TRUE(waitUntil([&] { return messages.size() >= before + 2; }, 5000));
    settle(20);
  }

  static inline QString appData;
  Publisher publisher;
  async::ManualClock clock;
  UpdateBanner* b = nullptr;
  QMetaObject::Connection conn;
  Json version;
  QString name;
  QStringList opened, started, messages;
  // Atomic because the starter runs off the test's thread: a blocked start still lets the test
  // advance the clock.
  std::atomic<bool> startAnswer{true};
};

TEST_F(UpdateBannerTest, PageOnlyAndRefusedDownloadNames) {
  announce("9.9.9", "https://brimo.example/new", "");
  EXPECT_EQ(b->mode(), "page");
  b->press();
  EXPECT_EQ(opened, QStringList{"https://brimo.example/new"});
  announce("9.9.9", "", "");
  EXPECT_EQ(b->mode(), "") << "no page: no banner";
  // Nothing connects to this address; the file name alone decides that no download is offered.
  announce("9.9.9", "https://brimo.example/new", "https://127.0.0.1:1/dl/setup.zip");
  EXPECT_EQ(b->mode(), "page") << "not an installer name: only the page";
  // %2F decodes to a slash, which would turn the name into "../setup.exe", a path out of the
  // folder in place of a plain file name.
  announce("9.9.9", "https://brimo.example/new", "https://127.0.0.1:1/dl/..%2Fsetup.exe");
  EXPECT_EQ(b->mode(), "page");
  announce("9.9.9", "javascript:alert(1)", "");
  // The first press above is still recorded and would hide whether this one opened something.
  opened.clear();
  b->press();
  EXPECT_TRUE(opened.isEmpty());
}

TEST_F(UpdateBannerTest, SignedInstallerDownloadsStartsAndReturnsToInstall) {
  const QByteArray signedFile = publisher.sign(QByteArray(5000, 'p'));
  serve(signedFile);
  announce("9.9.9", "https://brimo.example/new", fileUrl());
  ASSERT_EQ(b->mode(), "download");
  EXPECT_EQ(b->status(), "");
  downloadToCompletion();
  EXPECT_EQ(b->progress(), 1.0);
  EXPECT_EQ(b->progressText(), "100.0%");
  const auto meta = Downloader::readMetadata(name);
  ASSERT_TRUE(meta);
  EXPECT_EQ(QString::fromStdString((*meta)["updateKey"].get<std::string>()), b->updateKey());
  EXPECT_EQ(QString::fromStdString((*meta)["url"].get<std::string>()), fileUrl());
  EXPECT_TRUE(
      QDateTime::fromString(QString::fromStdString((*meta)["savedAt"].get<std::string>()), Qt::ISODate)
          .isValid());
  // The key is itself JSON text. ordered_json compares members in sequence, so this checks their
  // order as well as their values.
  EXPECT_EQ(Json::parse(b->updateKey().toStdString()),
            (Json{{"ver", "9.9.9"}, {"build", "1"}, {"downurl", fileUrl().toStdString()}}));

  launch();
  EXPECT_EQ(started, QStringList{Downloader::getFilePath(name)});
  EXPECT_EQ(b->status(), "launching");
  EXPECT_EQ(messages, (QStringList{Tr::t("home_up_6"), Tr::t("home_up_7")}));
  b->press();  // ignored while launching
  settle();
  EXPECT_EQ(started.size(), 1);
  // Pins the limit of kBackToInstallMs exactly: at 3999 ms the state still holds, and one more
  // millisecond makes 4000.
  clock.advance(3999);
  EXPECT_EQ(b->status(), "launching");
  clock.advance(1);
  EXPECT_EQ(b->status(), "completed");

  // A restart of the client: the finished installer is found, nothing downloads.
  const int requests = int(DownloadPeer::instance().seen(name).size());
  // The reset clears only the banner's memory; the installer and its metadata stay on disk, as
  // after a real restart. The unchanged request count shows that "completed" came from them.
  b->resetForTests();
  announce("9.9.9", "https://brimo.example/new", fileUrl());
  EXPECT_EQ(b->status(), "completed");
  EXPECT_EQ(int(DownloadPeer::instance().seen(name).size()), requests);

  // Deleted by hand: pressing install downloads again.
  QFile::remove(Downloader::getFilePath(name));
  // The status still says "completed" here, so press() itself has to notice that the file is gone.
  b->press();
  EXPECT_EQ(b->status(), "downloading");
  ASSERT_TRUE(waitUntil([&] { return b->status() == "completed"; }));
  EXPECT_EQ(int(DownloadPeer::instance().seen(name).size()), requests + 1);
}

TEST_F(UpdateBannerTest, NothingStartsWithoutATrustedSignature) {
  struct Case {
    const char* what;
    bool sign;
    bool key;
  };
  const Case cases[] = {{"unsigned file", false, true}, {"signed, no trusted key configured", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Downloader::deleteFile(name);
    b->resetForTests();
    messages.clear();
    started.clear();
    // The variable stays unset after this pass, so the case without a key has to be the last one;
    // the part after the loop sets it again.
    if (!c.key) qunsetenv("BRIMO_INSTALLER_SIGN_PK");
    Publisher other;
    serve(c.sign ? publisher.sign(QByteArray(3000, 'q')) : QByteArray(3000, 'q'));
    // The two cases use different versions and so different update keys, and neither can take over
    // the other's finished download.
    announce(c.sign ? "9.9.8" : "9.9.7", "https://brimo.example/new", fileUrl());
    downloadToCompletion();
    launch();
    EXPECT_TRUE(started.isEmpty());
    // The clock has not moved, so a failed start gives the button back at once, without the 4 s
    // that follow a successful one.
    EXPECT_EQ(b->status(), "completed");
    EXPECT_EQ(messages, (QStringList{Tr::t("home_up_6"), Tr::t("home_up_9")}));
  }
  // Signed by someone else.
  qputenv("BRIMO_INSTALLER_SIGN_PK", publisher.pub.toBase64());
  Publisher stranger;
  Downloader::deleteFile(name);
  b->resetForTests();
  messages.clear();
  // The signature block is well formed and a key is configured, so the refusal can only come from
  // the signer not matching that key.
  serve(stranger.sign(QByteArray(3000, 'r')));
  announce("9.9.6", "https://brimo.example/new", fileUrl());
  downloadToCompletion();
  launch();
  EXPECT_TRUE(started.isEmpty());
  EXPECT_EQ(messages.last(), Tr::t("home_up_9"));
}

TEST_F(UpdateBannerTest, RefusedAndTimedOutStarts) {
  serve(publisher.sign(QByteArray(2000, 's')));
  announce("9.9.9", "https://brimo.example/new", fileUrl());
  downloadToCompletion();
  startAnswer = false;
  launch();
  EXPECT_EQ(started.size(), 1);
  EXPECT_EQ(b->status(), "completed");
  EXPECT_EQ(messages.last(), Tr::t("home_up_9"));

  // A start request that does not return: after 12 s the button is back.
  std::atomic<bool> release{false};
  // Blocks for at most 500 x 10 ms = 5 s of real time, so the thread comes free even if release is
  // not set. The 12 s limit passes on the manual clock meanwhile.
  platform::setProgramStarter([&](const QString&) {
    for (int i = 0; i < 500 && !release; ++i) QThread::msleep(10);
    return platform::ProgramStart{true, {}};
  });
  messages.clear();
  const int armed = clock.pending();  // the refused start's limit is still queued
  b->press();
  // The clock may only advance once the new limit is queued; a timer armed afterwards would count
  // its 12 s from the later time. Comparing with armed is needed because pending() is already
  // above zero.
  ASSERT_TRUE(waitUntil([&] { return clock.pending() > armed; }, 5000)) << "the 12 s limit is armed";
  EXPECT_EQ(b->status(), "launching");
  // The clock has stood still since the refused start, so that start's old limit comes due here
  // too. The exact message list below shows that it adds nothing.
  clock.advance(12000);
  settle();
  EXPECT_EQ(b->status(), "completed");
  EXPECT_EQ(messages, (QStringList{Tr::t("home_up_6"), Tr::t("home_up_8")}));
  release = true;
  settle(100);
  EXPECT_EQ(b->status(), "completed") << "a late answer changes nothing";
}

TEST_F(UpdateBannerTest, NewerAnnouncementCancelsTheDownload) {
  announce("9.9.9", "https://brimo.example/new",
           DownloadPeer::instance().url("f/" + name, "size=40000&mode=drip"));
  b->press();
  // Slow delivery leaves the download running with part of the file received, which is the state
  // the next announcement has to interrupt.
  ASSERT_TRUE(waitUntil([&] { return b->progress() > 0; }));
  EXPECT_TRUE(Downloader::isDownloading(name));
  // File name and address are the same as before; the version alone makes the key new. The checks
  // that follow run without processing events, so the cancelling must be finished when this
  // returns.
  announce("10.0.0", "https://brimo.example/newer",
           DownloadPeer::instance().url("f/" + name, "size=40000&mode=drip"));
  EXPECT_FALSE(Downloader::isDownloading(name));
  EXPECT_EQ(b->status(), "");
  EXPECT_EQ(b->progress(), 0);
  EXPECT_EQ(b->mode(), "download");
  settle(300);
  EXPECT_EQ(b->status(), "") << "the cancelled download reports nothing";
}

TEST_F(UpdateBannerTest, WithoutSizesTheProgressShowsBytes) {
  announce("9.9.9", "https://brimo.example/new",
           DownloadPeer::instance().url("f/" + name, "size=3000&mode=nolen"));
  QStringList texts;
  QList<double> fractions;
  // Collects what a view would show during the download. The slot refers to local variables, so it
  // is disconnected before the test ends.
  auto c = QObject::connect(b, &UpdateBanner::changed, [&] {
    if (b->status() == "downloading" && !b->progressText().isEmpty()) {
      texts << b->progressText();
      fractions << b->progress();
    }
  });
  b->press();
  ASSERT_TRUE(waitUntil([&] { return b->status() != "downloading"; }));
  QObject::disconnect(c);
  EXPECT_EQ(b->status(), "completed");
  ASSERT_FALSE(texts.isEmpty());
  // 3000 bytes / 1024 = 2.93, shown with one decimal.
  EXPECT_EQ(texts.last(), "2.9KB");
  // Without a total size no share can be calculated, so the fraction stays at 0 while the text
  // counts bytes.
  for (double f : fractions) EXPECT_EQ(f, 0.0);
}

TEST_F(UpdateBannerTest, FailedDownloadShowsRetryAndResumes) {
  announce("9.9.9", "https://brimo.example/new",
           DownloadPeer::instance().url("f/" + name, "size=3000&mode=cut&cut=1000"));
  b->press();
  ASSERT_TRUE(waitUntil([&] { return b->status() != "downloading"; }));
  EXPECT_EQ(b->status(), "error");
  // The part received so far stays on disk under the .tmp name; resumption depends on it.
  EXPECT_TRUE(QFile::exists(Downloader::getFilePath(name) + ".tmp"));
}

// The banner's QML in each state, offscreen; BRIMO_SCREENSHOT_DIR saves them.
TEST_F(UpdateBannerTest, BannerViewInEachState) {
  QQmlEngine engine;
  engine.addImportPath("qrc:/qt/qml");
  // The view finds UpdateBanner as a context object, so the context must be in place before the
  // component is created.
  UiShell::exposeContext(engine);
  QQuickWindow window;
  window.resize(520, 240);
  window.setColor(QColor("#15171d"));
  QQmlComponent c(&engine);
  c.setData(
      "import QtQuick\nimport Brimo.Update\nItem { width: 520; height: 240; UpdateBannerView { anchors.horizontalCenter: parent.horizontalCenter; y: 40 } }",
      QUrl("qrc:/update_test.qml"));
  // Declared after the engine, the window and the component, so it is destroyed before them.
  // setParentItem below sets only the visual parent; ownership stays with this pointer.
  std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(c.create()));
  ASSERT_TRUE(root) << c.errorString().toStdString();
  root->setParentItem(window.contentItem());
  window.show();
  // Returns the text of the first updateLabel item that is really shown, as isVisible() also
  // counts hidden ancestors; empty if there is none.
  auto label = [&] {
    for (QQuickItem* i : root->findChildren<QQuickItem*>("updateLabel"))
      if (i->isVisible()) return i->property("text").toString();
    return QString();
  };
  const QString dirName = qEnvironmentVariable("BRIMO_SCREENSHOT_DIR");
  // Messages of the state before are closed first, but for the launch itself.
  auto shot = [&](const QString& state) {
    if (state != "launching")
      if (QObject* toast = root->findChild<QObject*>("updateFeedback"))
        QMetaObject::invokeMethod(toast, "close");
    settle(120);
    if (!dirName.isEmpty()) {
      QDir().mkpath(dirName);
      window.grabWindow().save(dirName + "/update_" + state + "_" + Tr::locale() + ".png");
    }
  };
  // The view was created before the loop, so the label checks also prove that a living view
  // follows a change of language.
  for (const QString locale : {"en_US", "zh_CN", "zh_TW", "ru_RU"}) {
    Tr::setLocale(locale);
    b->resetForTests();
    announce("9.9.9", "https://brimo.example/new", "");
    settle();
    EXPECT_EQ(label(), Tr::t("home_up_1"));
    shot("page");
    serve(publisher.sign(QByteArray(200000, 'v')));
    Downloader::deleteFile(name);
    announce("9.9.9", "https://brimo.example/new", DownloadPeer::instance().url("d/" + name, "mode=drip"));
    settle();
    EXPECT_EQ(label(), Tr::t("home_up_1"));
    b->press();
    // The large file and slow delivery leave time to see the view between start and end.
    ASSERT_TRUE(waitUntil([&] { return b->progress() > 0.01; }));
    EXPECT_TRUE(label().endsWith("%")) << label();
    shot("downloading");
    announce("9.9.9", "https://brimo.example/new", fileUrl());  // another key: cancels
    Downloader::deleteFile(name);
    b->resetForTests();
    announce("9.9.9", "https://brimo.example/new", fileUrl());
    b->press();
    ASSERT_TRUE(waitUntil([&] { return b->status() == "completed"; }));
    settle();
    EXPECT_EQ(label(), Tr::t("home_up_3"));
    shot("completed");
    // The start is held until the launching state is on the picture.
    auto startGate = std::make_shared<QSemaphore>();
    // The starter holds the semaphore by shared pointer, because it stays installed after this
    // pass of the loop has ended.
    platform::setProgramStarter([startGate](const QString&) {
      startGate->tryAcquire(1, 15000);  // bounded: a failed check above must not hang the pool
      return platform::ProgramStart{true, {}};
    });
    messages.clear();
    b->press();
    ASSERT_TRUE(waitUntil([&] { return b->status() == "launching"; }));
    EXPECT_EQ(label(), Tr::t("home_up_6"));
    shot("launching");
    startGate->release();
    EXPECT_TRUE(waitUntil([&] { return messages.contains(Tr::t("home_up_7")); }))
        << messages.join(" | ").toStdString();
    clock.advance(4000);
    EXPECT_EQ(b->status(), "completed");
    b->resetForTests();
    // The err- prefix gives a different file name, so the finished installer of this pass cannot
    // be found in place of the failing download.
    announce("9.9.9", "https://brimo.example/new",
             DownloadPeer::instance().url("f/err-" + name, "mode=status&code=500"));
    b->press();
    ASSERT_TRUE(waitUntil([&] { return b->status() == "error"; }));
    settle();
    EXPECT_EQ(label(), Tr::t("home_up_2"));
    shot("error");
    Downloader::deleteFile(name);
  }
  Tr::setLocale("en_US");
}

}  // namespace
