// The downloader against a real HTTPS server on loopback (its own test CA):
// fresh and resumed downloads, the server's answers to a range request (206,
// 200, 416, a mismatched range), interrupted and cancelled transfers, and
// the names it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include "app/core/async/RunTask.h"
#include "app/utils/downloader/Downloader.h"
#include "app/utils/downloader/tests/DownloadPeer.h"

// Lets gtest messages print a QString. It stands in the global namespace, where QString lives, so
// that argument-dependent lookup from inside gtest's templates finds it.
inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }
namespace dl {
// Found by gtest through the namespace of its argument, so a mismatch reads "(700, 1500)" instead
// of a dump of the object's bytes.
inline void PrintTo(const DownloadProgress& p, std::ostream* os) {
  *os << "(" << p.received << ", " << p.total << ")";
}
}  // namespace dl

using dl::Downloader;
using dl::DownloadProgress;

namespace {

// The bytes expected from the server: 3, 10, 17 and so on. As 7 and 256 share no factor, the
// pattern repeats only every 256 bytes, so a body joined at a wrong offset shows up; a full body
// appended after 1000 bytes would be out of step by 1000 % 256 = 232.
QByteArray content(int n) {
  QByteArray b(n, 0);
  for (int i = 0; i < n; ++i) b[i] = char((i * 7 + 3) % 256);
  return b;
}

// What the callbacks delivered. With both optionals empty the download ended without a report,
// which is how a cancelled one must look.
struct Outcome {
  std::optional<QString> done;
  std::optional<QString> error;
  std::vector<DownloadProgress> progress;
};

// The callbacks write into a local by reference, so this relies on runTask coming back only when
// the download has ended.
Outcome download(const QString& name, const QString& url) {
  Outcome run;
  async::runTask(Downloader::download(
      name, [&](const QString& p) { run.done = p; }, [&](const QString& e) { run.error = e; },
      [&](const DownloadProgress& p) { run.progress.push_back(p); }, url));
  return run;
}

// The marker text keeps a file that cannot be opened apart from an empty one in comparisons.
QByteArray readAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

// Returns void because ASSERT_TRUE needs that; a failed open ends this helper only, and the
// calling test runs on.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // The QFile destructor flushes and closes, so the bytes are in the file before the caller starts
  // a download.
  f.write(bytes);
}

class DownloaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs going on at the same time out of each other's folder.
    appData = QDir::tempPath() + QStringLiteral("/brimo-dl-app-%1").arg(getpid());
    QDir(appData).removeRecursively();
    qputenv("BRIMO_APPDATA_DIR", appData.toUtf8());
    if (!QCoreApplication::instance()) {
      // QCoreApplication keeps a reference to argc and uses argv for as long as it exists, hence
      // the statics. The suite never deletes the application.
      static int argc = 1;
      static char name[] = "downloader_test";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);
    }
    // Starting the peer here sets its CA variable before the first test downloads anything; a peer
    // that does not start throws and fails the suite.
    DownloadPeer::instance();
  }
  static void TearDownTestSuite() { QDir(appData).removeRecursively(); }
  void SetUp() override {
    // A name per test matters because the server's list of seen ranges and the recorded progress
    // are kept by name and outlast a single test.
    name = QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".exe";
    Downloader::deleteFile(name);
  }
  // Computed from the current name, so it follows when a test assigns another one.
  QString tmp() const { return Downloader::getFilePath(name) + ".tmp"; }
  DownloadPeer& peer() { return DownloadPeer::instance(); }

  static inline QString appData;
  QString name;
};

TEST_F(DownloaderTest, FreshDownloadSendsNoRangeAndReportsFromZero) {
  const Outcome r = download(name, peer().url("f/" + name, "size=1500"));
  ASSERT_TRUE(r.done) << r.error.value_or("");
  EXPECT_EQ(*r.done, Downloader::getFilePath(name));
  EXPECT_EQ(readAll(*r.done), content(1500));
  EXPECT_FALSE(QFile::exists(tmp()));
  // One empty entry means one request without a Range header; an empty list would mean no request
  // at all.
  EXPECT_EQ(peer().seen(name), QStringList{QString()});
  ASSERT_FALSE(r.progress.empty());
  EXPECT_EQ(r.progress.back(), (DownloadProgress{1500, 1500}));
  for (const auto& p : r.progress) EXPECT_EQ(p.total, 1500);
  EXPECT_EQ(Downloader::progressOf(name), (DownloadProgress{1500, 1500}));
  EXPECT_FALSE(Downloader::isDownloading(name));
}

TEST_F(DownloaderTest, ResumesAfterThousandBytesWithMatchingRange) {
  // The 1000 bytes on disk are a true prefix, so the server has only 500 left to send.
  writeFile(tmp(), content(1500).left(1000));
  const Outcome r = download(name, peer().url("f/" + name, "size=1500"));
  ASSERT_TRUE(r.done) << r.error.value_or("");
  EXPECT_EQ(readAll(*r.done), content(1500));
  EXPECT_EQ(peer().seen(name), QStringList{"bytes=1000-"});
  ASSERT_FALSE(r.progress.empty());
  // Progress counts the bytes already on disk. Counting only this response would start below 1000
  // and end at 500.
  EXPECT_GT(r.progress.front().received, 1000);
  EXPECT_EQ(r.progress.back(), (DownloadProgress{1500, 1500}));
}

// What a server may answer to "Range: bytes=1000-" and what must come of it.
TEST_F(DownloaderTest, AnswersToARangeRequest) {
  struct Case {
    const char* what;
    QString query;
    int tmpBytes;
    QStringList ranges;  // as the server saw them
    bool done;
  };
  // A second, empty entry in the ranges is the fresh start after the partial file was dropped.
  // With 1500 of 1500 bytes on disk, the 416 for "bytes=1500-" means nothing is left to fetch, so
  // one request is enough; with 2000 the file cannot be right and is fetched anew. The last case
  // shows that there is just one fresh start: its second 416 is an error.
  const std::vector<Case> cases = {
      {"200 restarts from byte 0", "size=1500&mode=full", 1000, {"bytes=1000-"}, true},
      {"206 for another range drops the partial file",
       "size=1500&mode=badrange",
       1000,
       {"bytes=1000-", ""},
       true},
      {"416 with a complete partial file finishes", "size=1500", 1500, {"bytes=1500-"}, true},
      {"416 for a longer partial file starts again", "size=1500", 2000, {"bytes=2000-", ""}, true},
      {"416 again after the fresh start gives up",
       "size=1500&mode=bare416",
       1000,
       {"bytes=1000-", ""},
       false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each case, or the server's list would still hold the ranges of the case
    // before.
    name = QStringLiteral("range-case-%1.exe").arg(i++);
    Downloader::deleteFile(name);
    // The partial file is garbage where it must not be kept.
    QByteArray partial = c.tmpBytes == 1500 ? content(1500) : QByteArray(c.tmpBytes, 'x');
    writeFile(tmp(), partial);
    const Outcome r = download(name, peer().url("f/" + name, c.query));
    EXPECT_EQ(peer().seen(name), c.ranges);
    if (c.done) {
      // A failed ASSERT leaves the whole test, so the cases after this one would not run; a failed
      // EXPECT lets them go on.
      ASSERT_TRUE(r.done) << r.error.value_or("");
      EXPECT_EQ(readAll(*r.done), content(1500));
      EXPECT_EQ(Downloader::progressOf(name), (DownloadProgress{1500, 1500}));
    } else {
      EXPECT_FALSE(r.done);
      ASSERT_TRUE(r.error);
      EXPECT_FALSE(Downloader::fileExists(name));
    }
    // Ties the check to success: a finished download must have used up its .tmp, while a failed
    // one may leave it behind.
    EXPECT_FALSE(QFile::exists(tmp()) && r.done);
  }
}

TEST_F(DownloaderTest, InterruptedTransferKeepsItsBytesAndTheNextOneResumes) {
  // An older file under the final name shows when the replacement happens.
  writeFile(Downloader::getFilePath(name), "old version");
  Outcome r = download(name, peer().url("f/" + name, "size=1500&mode=cut&cut=700"));
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.done);
  // The server breaks off after 700 of 1500 bytes, and just those must be left for the next
  // attempt.
  EXPECT_EQ(readAll(tmp()), content(1500).left(700));
  EXPECT_EQ(readAll(Downloader::getFilePath(name)), "old version")
      << "replaced before the new one was complete";
  // A failure sets the record back to 0 of unknown although 700 bytes stay on disk, so progressOf
  // does not tell how much can be resumed.
  EXPECT_EQ(Downloader::progressOf(name), (DownloadProgress{0, -1}));

  r = download(name, peer().url("f/" + name, "size=1500"));
  ASSERT_TRUE(r.done) << r.error.value_or("");
  EXPECT_EQ(readAll(*r.done), content(1500));
  // Both requests used the same name, so the list holds the fresh one and then the resumed one,
  // which fetched the last 800 bytes.
  EXPECT_EQ(peer().seen(name), (QStringList{"", "bytes=700-"}));
}

TEST_F(DownloaderTest, CancelIsSilentAndKeepsWhatArrived) {
  Outcome run;
  bool finished = false;
  auto task = [&]() -> QCoro::Task<void> {
    co_await Downloader::download(
        name, [&](const QString& p) { run.done = p; }, [&](const QString& e) { run.error = e; },
        [&](const DownloadProgress& p) {
          run.progress.push_back(p);
          // Cancels from inside the progress callback, while the transfer is still under way.
          // Later reports may call it again.
          if (p.received >= 300) Downloader::cancel(name);
        },
        peer().url("f/" + name, "size=20000&mode=drip"));
    finished = true;
  }();
  // A QCoro task runs at once up to its first suspension, so the name must count as downloading
  // before the event loop has turned.
  EXPECT_TRUE(Downloader::isDownloading(name));
  // No event loop runs here, so the test turns it by hand; the 20 seconds keep a download that
  // never ends from hanging the run.
  QElapsedTimer t;
  t.start();
  while (!finished && t.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_TRUE(finished);
  EXPECT_FALSE(run.done);
  EXPECT_FALSE(run.error);
  EXPECT_FALSE(Downloader::isDownloading(name));
  const QByteArray kept = readAll(tmp());
  // The cancel came with a report of 300 bytes or more, so at least that much was written; staying
  // under 20000 proves that the transfer was cut short.
  EXPECT_GE(kept.size(), 300);
  EXPECT_LT(kept.size(), 20000);
  EXPECT_EQ(kept, content(20000).left(kept.size()));
  EXPECT_FALSE(Downloader::fileExists(name));
}

TEST_F(DownloaderTest, NoLengthReportsUnknownTotals) {
  const Outcome r = download(name, peer().url("f/" + name, "size=3000&mode=nolen"));
  ASSERT_TRUE(r.done) << r.error.value_or("");
  EXPECT_EQ(readAll(*r.done), content(3000));
  ASSERT_FALSE(r.progress.empty());
  for (const auto& p : r.progress) EXPECT_EQ(p.total, -1);
  EXPECT_EQ(r.progress.back().received, 3000);
  // Without a length the record ends as -1 of -1, even though the last callback reported 3000
  // bytes. Readers of progressOf must not take received for a byte count then.
  EXPECT_EQ(Downloader::progressOf(name), (DownloadProgress{-1, -1}));
}

TEST_F(DownloaderTest, ErrorStatusesAndUnreachableServersReachOnError) {
  Outcome r = download(name, peer().url("f/" + name, "mode=status&code=404"));
  ASSERT_TRUE(r.error);
  // The status code has to appear in the message handed to onError.
  EXPECT_TRUE(r.error->contains("404")) << r.error->toStdString();
  EXPECT_FALSE(Downloader::fileExists(name));

  // Port 1 of loopback: nobody listens there.
  r = download(name, "https://127.0.0.1:1/f/x.exe");
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.done);
  EXPECT_FALSE(Downloader::isDownloading(name));
}

TEST_F(DownloaderTest, UnsafeNamesAreRefusedWithoutARequest) {
  // Each name breaks another rule: a separator, the wrong ending, a leading dot, a device name and
  // a colon.
  for (const QString bad : {"../evil.exe", "setup.bat", ".hidden.exe", "CON.exe", "a:b.exe"}) {
    SCOPED_TRACE(bad.toStdString());
    // The URL asks for "refused", a name no other test uses, so its empty list below proves that
    // no request went out.
    const Outcome r = download(bad, peer().url("f/refused", "size=10"));
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.done);
  }
  EXPECT_TRUE(peer().seen("refused").isEmpty());
}

TEST(DownloaderNames, FileNameFromTheUrl) {
  struct Case {
    const char* url;
    const char* name;  // "" = refused
  };
  // The checks must see the decoded name: "..%2F..%2Fsetup.exe" holds no separator until it
  // becomes "../../setup.exe". Query and fragment are cut off first, and the ending matches in
  // either case, as .MSI shows. A device name counts up to the first dot, which is why
  // lpt1.tar.exe is refused. A URL without a path yields a decimal hash, which has no installer
  // ending and so comes back empty too.
  const std::vector<Case> cases = {
      {"https://h.example/dl/BrimoVPN-Setup-1.4.0.exe", "BrimoVPN-Setup-1.4.0.exe"},
      {"https://h.example/dl/Brimo%20Setup.MSI?x=1#y", "Brimo Setup.MSI"},
      {"https://h.example/dl/setup.zip", ""},
      {"https://h.example/dl/setup.exe.txt", ""},
      {"https://h.example/dl/..%2F..%2Fsetup.exe", ""},
      {"https://h.example/dl/..%5Csetup.exe", ""},
      {"https://h.example/dl/C%3Asetup.exe", ""},
      {"https://h.example/dl/setup.exe%3Azone", ""},
      {"https://h.example/dl/setup.exe%3A%3A%24DATA", ""},
      {"https://h.example/dl/CON.exe", ""},
      {"https://h.example/dl/lpt1.tar.exe", ""},
      {"https://h.example/dl/.setup.exe", ""},
      {"https://h.example/dl/setup.exe.", ""},
      {"https://h.example/dl/setup%00.exe", ""},
      {"https://h.example/dl/evil%E2%80%AEexe.msi", ""},
      {"https://h.example/dl/.exe", ""},
      {"https://h.example/", ""},
      {"https://h.example", ""},
      {"https://h.example/dl/%2e%2e", ""},
      {"https://h.example/dl/Установка.exe", "Установка.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(Downloader::getFileName(c.url), QString::fromUtf8(c.name)) << c.url;
}

TEST(DownloaderNames, FormatBytes) {
  // The unit changes exactly at powers of 1024 and is chosen before rounding: 1048575 is still
  // below 1 MB, so its 1023.999 KB prints as "1024.0KB". Plain bytes get no decimal.
  const std::vector<std::pair<qint64, const char*>> cases = {{0, "0B"},
                                                             {1023, "1023B"},
                                                             {1024, "1.0KB"},
                                                             {1536, "1.5KB"},
                                                             {1048575, "1024.0KB"},
                                                             {1048576, "1.0MB"},
                                                             {1073741823, "1024.0MB"},
                                                             {1073741824, "1.0GB"},
                                                             {5368709120LL, "5.0GB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(DownloadProgress::formatBytes(n), text) << n;
}

TEST_F(DownloaderTest, MetadataSideFile) {
  EXPECT_FALSE(Downloader::readMetadata(name));
  Downloader::writeMetadata(name, dl::Json{{"updateKey", "k"}, {"url", "u"}});
  EXPECT_EQ(Downloader::readMetadata(name), (dl::Json{{"updateKey", "k"}, {"url", "u"}}));
  // Valid JSON that is not an object counts as no metadata, just like text that does not parse.
  for (const char* bad : {"[1,2]", "not json", "\"text\""}) {
    writeFile(Downloader::getFilePath(name) + ".meta.json", bad);
    EXPECT_FALSE(Downloader::readMetadata(name)) << bad;
  }
  // The loop left a .meta.json behind, so with these two files deleteFile has all three to remove.
  writeFile(Downloader::getFilePath(name), "x");
  writeFile(tmp(), "y");
  Downloader::deleteFile(name);
  EXPECT_FALSE(Downloader::fileExists(name));
  EXPECT_FALSE(QFile::exists(tmp()));
  EXPECT_FALSE(QFile::exists(Downloader::getFilePath(name) + ".meta.json"));
  Downloader::deleteFile(name);  // nothing there: no failure
}

}  // namespace
