/*
 * Downloads a named file into the downloads folder and resumes from a partial .tmp file when one
 * is there. Downloader::download() registers a Handle, runs transfer() up to twice, and on success
 * renames the .tmp to its final name before calling onDone. transfer() makes one HTTP request and
 * turns whatever happens into an Attempt, whose outcome download() acts on. Tasks, progress and
 * timeouts sit in one process-wide Registry without a lock, so the calls belong on one thread,
 * that of the network manager. Further helpers derive and check file names and keep a metadata
 * file beside the download.
 */
#include "app/utils/downloader/Downloader.h"

#include "app/utils/text/JsonText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <memory>

#include <qcoro/qcorosignal.h>

#include "app/utils/log/P.h"
#include "app/utils/tls/ExtraTrust.h"
#include "platform/Platform.h"

namespace dl {

namespace {

// Shared by the registry and the running coroutine, so cancel() can reach a transfer after its
// registry entry is gone. The QPointer turns null when the reply is destroyed.
struct Handle {
  bool cancelled = false;
  QPointer<QNetworkReply> reply;
};

struct Registry {
  QHash<QString, std::shared_ptr<Handle>> tasks;
  // Kept after a task ends, so progressOf() still answers for finished and failed names.
  QHash<QString, DownloadProgress> progress;
  int connectMs = 30000;
  int receiveMs = 1800000;
  QNetworkAccessManager* nam = nullptr;
};

Registry& reg() {
  static Registry r;
  return r;
}

QNetworkAccessManager& nam() {
  Registry& r = reg();
  if (!r.nam) {
    // Created on first use and owned by the application object, which must exist by then.
    r.nam = new QNetworkAccessManager(QCoreApplication::instance());
    // Redirects only to addresses at least as safe (never https -> http).
    r.nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    // Zero turns Qt's own transfer timeout off; the idle timer in transfer() does that work.
    r.nam->setTransferTimeout(0);
  }
  return *r.nam;
}

const QString& saveDir() {
  // Runs once: the folder is chosen and created at the first call and then stays the same for the
  // process.
  static const QString dir = [] {
    QString d = platform::appDataDir() + QStringLiteral("/downloads");
    QDir().mkpath(d);
    return d;
  }();
  return dir;
}

// Stable across runs: FNV-1a over the URL's UTF-8 bytes.
QString urlHash(const QString& url) {
  quint32 h = 2166136261u;
  for (char c : url.toUtf8()) {
    h ^= quint8(c);
    h *= 16777619u;
  }
  return QString::number(h);
}

// restart means the .tmp file cannot be continued and has to be dropped; failed leaves it in place
// for a later resume.
enum class Outcome { completed, restart, failed, cancelled };

struct Attempt {
  Outcome outcome = Outcome::failed;
  QString message;
  qint64 total = -1;
};

// State of one response, held by shared_ptr because several signal handlers work on it.
struct Flight {
  // Two flags because a decision can also be negative: decided without writing means the body is
  // to be thrown away.
  bool decided = false;
  bool writing = false;
  std::optional<Attempt> stop;  // set when this side ended the transfer
  qint64 base = 0;              // bytes kept from before this response
  qint64 announced = -1;        // Content-Length of this response
  qint64 received = 0;
  qint64 rangeTotal = -1;  // total size named by Content-Range
  int status = 0;
  QByteArray contentRange;
};

// "bytes 1000-1499/1500" -> (1000, 1500); "bytes */1500" -> (-1, 1500).
// Missing parts are -1.
std::pair<qint64, qint64> parseContentRange(const QByteArray& v) {
  static const QRegularExpression re(QStringLiteral("^\\s*bytes\\s+(?:(\\d+)-(\\d+)|\\*)/(\\d+|\\*)\\s*$"),
                                     QRegularExpression::CaseInsensitiveOption);
  const auto m = re.match(QString::fromLatin1(v));
  // -2 marks a header that cannot be read. It differs from any file size, so a 206 answer with
  // such a header never passes the start check in decide().
  if (!m.hasMatch()) return {-2, -1};
  bool ok = false;
  qint64 start = m.captured(1).isEmpty() ? -1 : m.captured(1).toLongLong(&ok);
  if (!m.captured(1).isEmpty() && !ok) return {-2, -1};
  qint64 total = -1;
  if (m.captured(3) != QLatin1String("*")) {
    total = m.captured(3).toLongLong(&ok);
    if (!ok) total = -1;
  }
  return {start, total};
}

void record(const QString& name, DownloadProgress p) { reg().progress[name] = p; }

// Makes one request and waits for it. The signal handlers write the body to tmpPath and note in
// Flight why they stopped; after the wait the code below weighs those notes and the byte counts.
// Errors are returned as an Attempt, and the .tmp file is left for the caller to keep, drop or
// rename.
QCoro::Task<Attempt> transfer(QString name, QString url, QString tmpPath, std::shared_ptr<Handle> handle,
                              Downloader::OnProgress onProgress) {
  // The size of the partial file is the resume point; a missing file counts as 0 bytes.
  const qint64 existing = QFileInfo(tmpPath).isFile() ? QFileInfo(tmpPath).size() : 0;
  record(name, {existing, -1});

  const QUrl target(url.trimmed());
  QNetworkRequest req(target);
  // Identity only: a compressed body would not match the byte ranges.
  req.setRawHeader("Accept-Encoding", "identity");
  // With 1000 bytes on disk this asks for "bytes=1000-", the rest of the file. With none, no range
  // is sent.
  if (existing >= 1) req.setRawHeader("Range", "bytes=" + QByteArray::number(existing) + "-");
  if (target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    const auto extra = tls::extraTrust();
    // Added to the default authorities, not put in their place.
    if (!extra.isEmpty()) ssl.addCaCertificates(extra);
    req.setSslConfiguration(ssl);
  }

  QFile file(tmpPath);
  QNetworkReply* r = nam().get(req);
  // Lets cancel() abort this request from outside.
  handle->reply = r;
  QPointer<QNetworkReply> guard(r);
  auto f = std::make_shared<Flight>();
  QTimer idle;
  idle.setSingleShot(true);

  // Queued: finishing resumes this coroutine, which must not happen inside
  // one of the handlers below.
  auto stopWith = [f, guard](Outcome o, QString message) {
    // The first reason wins: later calls change nothing, so the error that follows from the abort
    // cannot hide it.
    if (f->stop || !guard || guard->isFinished()) return;
    f->stop = Attempt{o, std::move(message), -1};
    QMetaObject::invokeMethod(guard.data(), &QNetworkReply::abort, Qt::QueuedConnection);
  };

  // Decides, once the final answer's head is in, what the bytes on disk are worth.
  auto decide = [f, guard, existing, &file, stopWith]() -> bool {
    if (f->decided) return f->writing;
    const QVariant st = guard->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status line yet; the question is asked again at the next signal.
    if (!st.isValid()) return false;
    const int status = st.toInt();
    if (status >= 300 && status < 400) return false;  // a redirect being followed
    f->decided = true;
    f->status = status;
    const QVariant len = guard->header(QNetworkRequest::ContentLengthHeader);
    f->announced = len.isValid() ? len.toLongLong() : -1;
    f->contentRange = guard->rawHeader("Content-Range");
    if (status == 206) {
      const auto [start, total] = parseContentRange(f->contentRange);
      // The answer must start exactly where the file ends. With 1000 bytes on disk, a part that
      // starts at 0 or 1200 would leave doubled or missing bytes.
      if (start != existing) {
        stopWith(Outcome::restart,
                 QStringLiteral("download failed: the server sent another part of the file"));
        return false;
      }
      f->base = existing;
      f->rangeTotal = total;
      // Append keeps the bytes that are already there; a 206 from byte 0 starts an empty file.
      if (!file.open(existing >= 1 ? QIODevice::Append : (QIODevice::WriteOnly | QIODevice::Truncate))) {
        stopWith(Outcome::failed, QStringLiteral("download failed: cannot write ") + file.fileName());
        return false;
      }
      f->writing = true;
    } else if (status == 200) {
      // The whole file again (also the answer of a server without ranges).
      f->base = 0;
      if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        stopWith(Outcome::failed, QStringLiteral("download failed: cannot write ") + file.fileName());
        return false;
      }
      f->writing = true;
    } else if (status == 416 && existing >= 1) {
      const auto [start, total] = parseContentRange(f->contentRange);
      (void)start;
      if (total == existing) {
        f->stop = Attempt{Outcome::completed, {}, total};
      } else {
        f->stop =
            Attempt{Outcome::restart,
                    QStringLiteral("download failed: the partial file does not match the server's file"), -1};
      }
      QMetaObject::invokeMethod(guard.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    } else {
      stopWith(Outcome::failed, QStringLiteral("download failed: HTTP status %1").arg(status));
    }
    return f->writing;
  };

  auto onData = [f, guard, &file, &idle, decide, stopWith, onProgress, name, handle,
                 receiveMs = reg().receiveMs] {
    // Once a stop is noted, no more bytes may reach the file.
    if (!guard || f->stop) return;
    if (handle->cancelled) {
      QMetaObject::invokeMethod(guard.data(), &QNetworkReply::abort, Qt::QueuedConnection);
      return;
    }
    // Each arrival restarts the limit, so it bounds the silence between pieces and not the whole
    // download.
    idle.start(receiveMs);
    if (!decide()) {
      // Bodies of redirects and refused answers are read and dropped.
      guard->readAll();
      return;
    }
    const QByteArray piece = guard->readAll();
    if (piece.isEmpty()) return;
    // A short write, such as on a full disk, ends the transfer at once.
    if (file.write(piece) != piece.size()) {
      stopWith(Outcome::failed, QStringLiteral("download failed: cannot write ") + file.fileName());
      return;
    }
    f->received += piece.size();
    // Both numbers include the resumed part: 1000 bytes kept, 500 announced and 200 received give
    // 1200 of 1500. An unknown length stays -1.
    const DownloadProgress p{f->received + f->base, f->announced < 1 ? -1 : f->announced + f->base};
    record(name, p);
    if (onProgress) onProgress(p);
  };
  // The head can arrive well before the body; deciding here ends the connection limit and starts
  // the receive limit.
  QObject::connect(r, &QNetworkReply::metaDataChanged, r, [decide, &idle, receiveMs = reg().receiveMs] {
    idle.start(receiveMs);
    decide();
  });
  QObject::connect(r, &QNetworkReply::readyRead, r, onData);
  // Before a decision the server has not given a usable answer, hence the different text.
  QObject::connect(&idle, &QTimer::timeout, r, [f, stopWith] {
    stopWith(Outcome::failed, f->decided ? QStringLiteral("download failed: receive timeout")
                                         : QStringLiteral("download failed: connection timeout"));
  });
  idle.start(reg().connectMs);

  // finished is not emitted a second time, so waiting on a reply that is already done would never
  // end.
  if (!r->isFinished()) co_await qCoro(r, &QNetworkReply::finished);
  idle.stop();
  // Picks up bytes, or a whole head, that no handler has seen before the reply finished.
  if (guard && !f->stop && !handle->cancelled) {
    decide();
    onData();
  }
  handle->reply = nullptr;
  const QNetworkReply::NetworkError err = guard ? guard->error() : QNetworkReply::OperationCanceledError;
  const QString errText = guard ? guard->errorString() : QStringLiteral("cancelled");
  if (guard) {
    // The handlers refer to file and idle in this coroutine's frame, so they must be cut off
    // before it returns; deleteLater() alone would leave them connected for a while.
    QObject::disconnect(guard.data(), nullptr, nullptr, nullptr);
    guard->deleteLater();
  }
  // Buffered bytes may fail to reach the disk only now, and that must not pass for a complete
  // file.
  if (file.isOpen() && !file.flush()) {
    file.close();
    co_return Attempt{Outcome::failed, QStringLiteral("download failed: cannot write ") + tmpPath, -1};
  }
  file.close();

  // The order matters: a cancel or a noted stop also shows up as a network error, so both are
  // looked at before err.
  if (handle->cancelled) co_return Attempt{Outcome::cancelled, {}, -1};
  if (f->stop) co_return *f->stop;
  if (!f->decided || err != QNetworkReply::NoError) {
    QString text = errText.isEmpty() ? QStringLiteral("network error") : errText;
    // The status says more than Qt's error text when the server did answer.
    if (f->decided && f->status >= 400) text = QStringLiteral("HTTP status %1").arg(f->status);
    co_return Attempt{Outcome::failed, QStringLiteral("download failed: ") + text, -1};
  }
  // A body shorter than announced is an interrupted transfer, not a file.
  if (f->announced >= 0 && f->received != f->announced)
    co_return Attempt{Outcome::failed,
                      QStringLiteral("download failed: connection closed after %1 of %2 bytes")
                          .arg(f->received)
                          .arg(f->announced),
                      -1};
  // Content-Range gives a second check that works without Content-Length: 1000 kept plus 400
  // received is not 1500, so the file is incomplete.
  if (f->status == 206 && f->rangeTotal >= 0 && f->base + f->received != f->rangeTotal)
    co_return Attempt{Outcome::failed,
                      QStringLiteral("download failed: connection closed after %1 of %2 bytes")
                          .arg(f->base + f->received)
                          .arg(f->rangeTotal),
                      -1};
  const DownloadProgress last = reg().progress.value(name, {});
  co_return Attempt{Outcome::completed, {}, last.total};
}

}  // namespace

// Units step at powers of 1024 with one decimal: 1000 gives "1000B", 1536 gives "1.5KB" and
// 5242880 gives "5.0MB". The last line is the MB case, reached after the larger GB has been ruled
// out.
QString DownloadProgress::formatBytes(qint64 n) {
  if (n < 1024) return QString::number(n) + QStringLiteral("B");
  if (n < 1048576) return QString::number(double(n) / 1024.0, 'f', 1) + QStringLiteral("KB");
  if (n >= 1073741824) return QString::number(double(n) / 1073741824.0, 'f', 1) + QStringLiteral("GB");
  return QString::number(double(n) / 1048576.0, 'f', 1) + QStringLiteral("MB");
}

// Ends in onDone, in onError, or, after a cancel, in neither. The parameters are taken by value
// because the coroutine outlives the caller's expression.
QCoro::Task<void> Downloader::download(QString name, OnDone onDone, OnError onError, OnProgress onProgress,
                                       QString url) {
  auto handle = std::make_shared<Handle>();
  reg().tasks[name] = handle;
  auto forget = [&] {
    auto it = reg().tasks.find(name);
    // Removes the entry only if it is still this call's own: after a cancel, a newer download may
    // have registered under the same name.
    if (it != reg().tasks.end() && it.value() == handle) reg().tasks.erase(it);
  };
  auto fail = [&](const QString& message) {
    forget();
    record(name, {0, -1});
    P::warning(QStringLiteral("[Downloader] ") + name + QStringLiteral(": ") + message);
    if (onError) onError(message);
  };
  // Checked before the name becomes part of a path. The task is registered by then, and fail()
  // removes it again.
  if (!isSafeFileName(name)) {
    fail(QStringLiteral("download refused: unsafe file name"));
    co_return;
  }
  const QString finalPath = getFilePath(name);
  const QString tmpPath = finalPath + QStringLiteral(".tmp");

  Attempt a;
  // One fresh start at most when the server's answer makes the partial file
  // worthless; a second mismatch is an error, never a loop.
  for (int round = 0; round < 2; ++round) {
    a = co_await transfer(name, url, tmpPath, handle, onProgress);
    if (a.outcome != Outcome::restart) break;
    // With the file gone, the second round finds 0 bytes and sends no Range header.
    QFile::remove(tmpPath);
    P::info(QStringLiteral("[Downloader] ") + name +
            QStringLiteral(": partial file dropped, starting from byte 0"));
    // The cancel may have come while the mismatch was being handled; no second request is made
    // then.
    if (handle->cancelled) {
      a.outcome = Outcome::cancelled;
      break;
    }
  }
  switch (a.outcome) {
    case Outcome::cancelled:
      // The .tmp file stays on disk, so the next download of this name can resume from it.
      forget();
      record(name, {0, -1});
      co_return;
    case Outcome::restart:
    case Outcome::failed: fail(a.message); co_return;
    case Outcome::completed: break;
  }
  // QFile::rename() does not overwrite, so the old file has to go first. This happens only once
  // the new one is complete.
  if (QFileInfo::exists(finalPath) && !QFile::remove(finalPath)) {
    fail(QStringLiteral("download failed: cannot replace ") + finalPath);
    co_return;
  }
  if (!QFile::rename(tmpPath, finalPath)) {
    fail(QStringLiteral("download failed: cannot rename ") + tmpPath);
    co_return;
  }
  // Before onDone, so that the callback sees isDownloading() as false and may start the same name
  // again.
  forget();
  record(name, {a.total, a.total});
  if (onDone) onDone(finalPath);
}

// Turns false as soon as cancel() is called, even while the transfer is still winding down.
bool Downloader::isDownloading(const QString& name) { return reg().tasks.contains(name); }

void Downloader::cancel(const QString& name) {
  auto it = reg().tasks.find(name);
  if (it == reg().tasks.end()) return;
  // Copied first, because the erase invalidates the iterator.
  std::shared_ptr<Handle> h = it.value();
  reg().tasks.erase(it);
  h->cancelled = true;
  // Queued, so the reply does not finish inside the caller's stack; the waiting coroutine resumes
  // later and sees the flag.
  if (h->reply) QMetaObject::invokeMethod(h->reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
}

QString Downloader::getFilePath(const QString& name) { return saveDir() + QLatin1Char('/') + name; }

bool Downloader::fileExists(const QString& name) { return QFileInfo(getFilePath(name)).isFile(); }

std::optional<Json> Downloader::readMetadata(const QString& name) {
  QFile f(getFilePath(name) + QStringLiteral(".meta.json"));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  // Reads at most 1 MiB (1048576 bytes); a longer file is cut there. A missing file, unparsable
  // text and JSON that is not an object all give nullopt.
  const QByteArray raw = f.read(1 << 20);
  Json j = ::text::parseJson<Json>(std::string_view(raw.constData(), raw.size()));
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

void Downloader::writeMetadata(const QString& name, const Json& object) {
  // Replaces the old metadata only at commit(), so a failed write leaves it as it was.
  QSaveFile f(getFilePath(name) + QStringLiteral(".meta.json"));
  const QByteArray text = QByteArray::fromStdString(object.dump());
  if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit())
    throw std::runtime_error("cannot write the download's metadata: " + f.errorString().toStdString());
}

// Removes the file with its partial download and metadata; those that do not exist are skipped.
void Downloader::deleteFile(const QString& name) {
  const QString base = getFilePath(name);
  for (const QString& p : {base, base + QStringLiteral(".tmp"), base + QStringLiteral(".meta.json")})
    if (QFileInfo::exists(p)) QFile::remove(p);
}

// Takes the last path segment, without the query: "/a/setup.exe" gives "setup.exe".
// "/a/b%2Fsetup.exe" decodes to "b/setup.exe", which is refused. An empty result means that there
// is no usable name.
QString Downloader::getFileName(const QString& url) {
  const QUrl u(url.trimmed());
  // Split before decoding, so that an encoded "/" or "\" stays inside the
  // segment and is refused below rather than starting a new one.
  const QString encoded = u.path(QUrl::FullyEncoded);
  QString name;
  if (!u.isValid() || encoded.isEmpty() || encoded == QLatin1String("/")) {
    name = urlHash(url);
  } else {
    const QString last = encoded.section(QLatin1Char('/'), -1);
    name = QUrl::fromPercentEncoding(last.toUtf8());
  }
  return isSafeFileName(name) ? name : QString();
}

// Accepts a plain .exe or .msi name that Windows can store as written; download() refuses
// everything else.
bool Downloader::isSafeFileName(const QString& name) {
  if (name.isEmpty() || name.size() > 180) return false;
  static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
  // Goes by UTF-16 units, so a character outside the basic plane, such as an emoji, is refused
  // through its surrogates. The format category covers invisible marks that change how a name is
  // displayed.
  for (QChar c : name) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f || forbidden.contains(c)) return false;
    switch (c.category()) {
      case QChar::Other_Control:
      case QChar::Other_Format:
      case QChar::Other_Surrogate:
      case QChar::Other_PrivateUse:
      case QChar::Other_NotAssigned: return false;
      default: break;
    }
  }
  // Windows drops trailing dots and spaces, so such a name would end up as a different file.
  if (name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1Char(' ')) ||
      name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
    return false;
  const QString lower = name.toLower();
  if (!(lower.endsWith(QLatin1String(".exe")) || lower.endsWith(QLatin1String(".msi"))) || name.size() <= 4)
    return false;
  // Windows device names stay devices whatever extension follows.
  static const QRegularExpression device(QStringLiteral(
      "^(con|prn|aux|nul|conin\\$|conout\\$|com[0-9\u00b9\u00b2\u00b3]|lpt[0-9\u00b9\u00b2\u00b3])$"));
  // Takes the part before the first dot, not the last: "con.setup.exe" and "con .exe" both give
  // "con" and are refused.
  const QString stem = lower.section(QLatin1Char('.'), 0, 0).trimmed();
  if (device.match(stem).hasMatch()) return false;
  return true;
}

// nullopt means that nothing was ever recorded for the name; a failed or cancelled download reads
// 0 of -1.
std::optional<DownloadProgress> Downloader::progressOf(const QString& name) {
  auto it = reg().progress.find(name);
  if (it == reg().progress.end()) return std::nullopt;
  return it.value();
}

// Read when a transfer sets itself up, so a transfer that is already running keeps its old limits.
void Downloader::setTimeouts(int connectMs, int receiveMs) {
  reg().connectMs = connectMs;
  reg().receiveMs = receiveMs;
}

}  // namespace dl
