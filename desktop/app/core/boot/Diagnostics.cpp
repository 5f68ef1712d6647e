/*
 * Adds evidence to a start-up error and repairs a damaged preferences file. For an error,
 * collect() starts gather() as a separate flow and waits for it within a time budget; the two
 * share one small outcome object, and the caller gets either the enriched error or the original
 * with a note. For preferences, the store is opened first, and only a format failure leads on to
 * decoding the raw bytes, backing them up, replacing the file and opening the store again.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTimer>
#include <chrono>
#include <memory>

#include <qcoro/qcorosignal.h>

#include "app/config/Conf.h"
#include "app/core/boot/Checker.h"
#include "app/core/async/SharedCompletion.h"
#include "app/utils/cache/PreferencesFile.h"

// The probes are plain function members, so a caller can replace them before collect(). Of the
// path built here, gather() uses only the folder, in which it looks for "cmd".
WindowsStartupDiagnostics::WindowsStartupDiagnostics()
    : executablePath(Checker::executableDir() + "/" +
                     QFileInfo(QFile::symLinkTarget("/proc/self/exe")).fileName()),
      fileExistsProbe([](QString path) -> QCoro::Task<bool> { co_return QFileInfo::exists(path); }),
      _queryWindowsCore([]() -> QCoro::Task<platform::ProcessQuery> {
        co_return platform::queryProcesses(QStringLiteral("brimocore.exe"));
      }) {}

// Runs on after collect() gave up, so it owns copies of everything it uses.
QCoro::Task<BootError> WindowsStartupDiagnostics::gather(
    BootError error, QString executablePath, std::function<QCoro::Task<bool>(QString)> fileExistsProbe,
    std::function<QCoro::Task<platform::ProcessQuery>()> queryCore) {
  const QDir dir = QFileInfo(executablePath).absoluteDir();
  QStringList missing;
  for (const char* rel : {"cmd/run.dll", "cmd/brimocore.exe"}) {
    const QString path = QDir::toNativeSeparators(dir.absoluteFilePath(rel));
    if (!co_await fileExistsProbe(path)) missing << path;
  }
  // A missing file outranks the original type: whatever error came in leaves as runtimeMissing.
  // The original time is passed on, because the constructor would otherwise be given none.
  if (!missing.isEmpty()) {
    co_return BootError(error.message + "\nRuntime files not found or inaccessible:\n" + missing.join("\n") +
                            "\nFile absence alone does not confirm antivirus quarantine.",
                        BootErrorType::runtimeMissing, error.occurredAt);
  }
  if (error.type == BootErrorType::daemonStart) {
    const platform::ProcessQuery q = co_await queryCore();
    // Stays "unknown" when the query fails, so that a failed query is not reported as an absent
    // process.
    QString state = QStringLiteral("unknown");
    if (q.exitCode == 0) {
      state = QStringLiteral("not found");
      for (const QString& line : q.output.split('\n')) {
        QString l = line;
        while (!l.isEmpty() && l.front().isSpace()) l.remove(0, 1);
        // The name must be the complete first quoted field: "brimocore.exe","1234" counts, while a
        // line that mentions the name further on does not.
        if (l.toLower().startsWith("\"brimocore.exe\",")) state = QStringLiteral("found");
      }
    }
    // Only "found" changes the type, to daemonNotResponding: the process exists but did not serve.
    // "not found" and "unknown" both keep daemonStart.
    co_return BootError(error.message + "\nRuntime files: present\nbrimocore.exe process name: " + state +
                            "\nProcess query exit code: " + QString::number(q.exitCode) +
                            "\nProcess names do not verify executable identity or health." +
                            "\nSecurity software involvement has not been confirmed.",
                        state == "found" ? BootErrorType::daemonNotResponding : BootErrorType::daemonStart,
                        error.occurredAt);
  }
  co_return BootError(
      error.message +
          "\nRuntime files: present when diagnostics ran\nSecurity software involvement has not been confirmed.",
      error.type, error.occurredAt);
}

QCoro::Task<BootError> WindowsStartupDiagnostics::collect(BootError error) {
  // The wait's signal object is this frame's own: an answer emitted just
  // before the budget ran out leaves QCoro's queued call on it, and only the
  // object's end (at this function's return) drops that call; the gathering
  // flow, which may outlive the wait, reaches it through a guard.
  struct Outcome {
    QPointer<CompletionSignal> signal;
    std::optional<BootError> result;
    QString failure;
  };
  CompletionSignal finished;
  auto out = std::make_shared<Outcome>();
  out->signal = &finished;
  // Everything comes in as a parameter and nothing is captured. Parameters are copied into the
  // coroutine's frame, whereas captures would die with this temporary lambda at the end of the
  // statement, while the flow may still be running.
  [](BootError e, QString exe, std::function<QCoro::Task<bool>(QString)> probe,
     std::function<QCoro::Task<platform::ProcessQuery>()> query,
     std::shared_ptr<Outcome> out) -> QCoro::Task<> {
    try {
      BootError r = co_await gather(e, exe, probe, query);
      out->result = r;
    } catch (const std::exception& ex) {
      out->failure = QString::fromUtf8(typeid(ex).name());
    } catch (...) {
      out->failure = QStringLiteral("unknown");
    }
    if (out->signal) emit out->signal->finished();
  }(error, executablePath, fileExistsProbe, _queryWindowsCore, out);
  // The flow runs at once up to its first real suspension, so it may be done already. Its signal
  // has then fired with nobody listening, and waiting would spend the complete budget.
  if (!out->result && out->failure.isEmpty()) {
    co_await qCoro(&finished, &CompletionSignal::finished, std::chrono::milliseconds(budgetMs));
  }
  if (out->result) co_return *out->result;
  // Neither a result nor a failure means that the budget ran out.
  const QString kind = out->failure.isEmpty() ? QStringLiteral("TimeoutException") : out->failure;
  co_return BootError(error.message + "\nAdditional diagnostics unavailable: " + kind +
                          "\nSecurity software involvement has not been confirmed.",
                      error.type, error.occurredAt);
}

// ---- preferences repair ----

bool PreferencesRecovery::_isCorruptedJson(const std::exception& error) {
  // The typed flag decides first. The text search is a second chance for errors without it and
  // ignores case, so "Malformed UTF-8" matches "malformed utf".
  if (auto* pe = dynamic_cast<const PreferencesError*>(&error); pe && pe->isFormatError()) return true;
  const QString s = QString::fromUtf8(error.what()).toLower();
  return s.contains("unexpected character") || s.contains("malformed utf") || s.contains("invalid utf");
}

std::optional<QString> PreferencesRecovery::_decodeUtf8(const QByteArray& bytes) {
  // The flag keeps a leading byte order mark in the text as U+FEFF; _decodePreferences() takes it
  // out before parsing.
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
  const QString text = decode(bytes);
  if (decode.hasError()) return std::nullopt;
  return text;
}

// A byte order mark settles the byte order. Without one, little-endian is assumed if enough
// odd-numbered bytes among the first 32 are zero, as they are for ASCII text. For example {"a":1}
// takes 14 bytes with 7 zeros, and 14 / 6 = 2 are enough.
std::optional<QString> PreferencesRecovery::_decodeUtf16(const QByteArray& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b = [&](qsizetype i) { return quint8(bytes[i]); };
  bool little = true;
  qsizetype start = 0;
  if (b(0) == 0xFF && b(1) == 0xFE) {
    start = 2;
  } else if (b(0) == 0xFE && b(1) == 0xFF) {
    little = false;
    start = 2;
  } else {
    const qsizetype sample = std::min<qsizetype>(bytes.size(), 32);
    int zeros = 0;
    for (qsizetype i = 1; i < sample; i += 2) zeros += b(i) == 0 ? 1 : 0;
    if (zeros < sample / 6) return std::nullopt;
  }
  QString text;
  // Stops before an unpaired last byte, so a file cut in the middle of a unit still gives the text
  // before it.
  for (qsizetype i = start; i + 1 < bytes.size(); i += 2) {
    const char16_t unit = little ? char16_t(b(i) | (b(i + 1) << 8)) : char16_t((b(i) << 8) | b(i + 1));
    text.append(QChar(unit));
  }
  return text;
}

std::optional<QVariantMap> PreferencesRecovery::_decodePreferences(const QByteArray& bytes) {
  // Decoding as UTF-8 without an error is not proof enough: UTF-16 ASCII without a mark also
  // passes, because zero bytes are valid UTF-8. The JSON parse then fails on them and the loop
  // goes on to the UTF-16 reading.
  for (const std::optional<QString>& candidate : {_decodeUtf8(bytes), _decodeUtf16(bytes)}) {
    if (!candidate) continue;
    QString text = *candidate;
    const qsizetype bom = text.indexOf(QChar(0xFEFF));
    if (bom >= 0) text.remove(bom, 1);
    text = text.trimmed();
    // Blank text counts as empty preferences, not as undecodable.
    if (text.isEmpty()) return QVariantMap();
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (doc.isObject()) return doc.object().toVariantMap();
  }
  return std::nullopt;
}

QString PreferencesRecovery::_backupPreferences(const QString& filePath) {
  // The milliseconds give repeated repairs separate names. QFile::copy() does not overwrite, so a
  // name already taken ends in the exception and the older backup survives.
  QString backup = filePath + ".corrupt." + QString::number(QDateTime::currentMSecsSinceEpoch()) + ".bak";
  if (!QFile::copy(filePath, backup))
    throw PreferencesError("PathAccessException: cannot back up " + filePath, false);
  return backup;
}

QCoro::Task<bool> PreferencesRecovery::repairWindowsPreferencesIfNeeded() {
  try {
    PreferencesFile::instance().open();
    co_return false;
  } catch (const PreferencesError& e) {
    // Other store failures, such as denied access, pass through before the file is touched.
    if (!_isCorruptedJson(e)) throw;
  }
  const QString path = PreferencesFile::instance().filePath();
  QByteArray fresh = "{}";
  if (QFileInfo::exists(path)) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
      throw PreferencesError("PathAccessException: cannot read " + path, false);
    const QByteArray bytes = f.readAll();
    f.close();
    const std::optional<QVariantMap> decoded = _decodePreferences(bytes);
    // Must come before the write below. If the copy fails, the exception leaves the damaged file
    // in place as the only source of the settings.
    _backupPreferences(path);
    // When no reading gave an object, the new file stays "{}" and the old bytes live on in the
    // backup alone.
    if (decoded) fresh = QJsonDocument(QJsonObject::fromVariantMap(*decoded)).toJson(QJsonDocument::Compact);
  } else {
    // QSaveFile does not create folders.
    QDir().mkpath(QFileInfo(path).absolutePath());
  }
  // The bytes go to a temporary file that replaces the real one at commit(), so an interrupted
  // write leaves the old file whole. commit() also reports an earlier failed write, which is why
  // write() is not checked.
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly))
    throw PreferencesError("PathAccessException: cannot write " + path, false);
  out.write(fresh);
  if (!out.commit()) throw PreferencesError("PathAccessException: cannot write " + path, false);
  PreferencesFile::forget();
  // Opening again tests the repair: if the store still fails, the caller gets the exception
  // instead of true.
  PreferencesFile::instance().open();
  co_return true;
}
