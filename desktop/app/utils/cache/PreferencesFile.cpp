/*
 * Keeps the preferences as one JSON object in memory and rewrites the whole file on each change.
 * The accessors call open() first, which loads the file once and throws if it cannot; because the
 * changing calls do so before write(), a damaged file is not overwritten. instance() creates the
 * shared store on first use.
 */
#include "app/utils/cache/PreferencesFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>
#include <memory>

#include "platform/Platform.h"

namespace {
std::unique_ptr<PreferencesFile>& slot() {
  static std::unique_ptr<PreferencesFile> s;
  return s;
}
}  // namespace

PreferencesFile::PreferencesFile(QString filePath) : path_(std::move(filePath)) {}

QString PreferencesFile::defaultFilePath() {
  return platform::appDataDir() + QStringLiteral("/shared_preferences.json");
}

PreferencesFile& PreferencesFile::instance() {
  auto& s = slot();
  if (!s) s = std::make_unique<PreferencesFile>(defaultFilePath());
  return *s;
}

// References obtained from instance() dangle after this, so callers should fetch the store again.
void PreferencesFile::forget() { slot().reset(); }

void PreferencesFile::open() {
  if (opened_) return;
  QFile f(path_);
  // No file yet counts as an empty store; the first write() creates it.
  if (!f.exists()) {
    values_ = {};
    opened_ = true;
    return;
  }
  if (!f.open(QIODevice::ReadOnly)) {
    throw PreferencesError("PathAccessException: cannot open preferences " + path_ + ": " + f.errorString(),
                           false);
  }
  const QByteArray bytes = f.readAll();
  // A byte order mark is refused by name here, before the parser gets to report a vaguer error.
  if (bytes.startsWith("\xEF\xBB\xBF")) {
    throw PreferencesError(
        "FormatException: unexpected character (U+FEFF) at offset 0 of the preferences file", true);
  }
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
  if (err.error != QJsonParseError::NoError) {
    throw PreferencesError("FormatException: preferences file is not valid JSON (" + err.errorString() +
                               " at offset " + QString::number(err.offset) + ")",
                           true);
  }
  if (!doc.isObject())
    throw PreferencesError("FormatException: preferences file does not hold a JSON object", true);
  values_ = doc.object();
  // Set only after a full success, so a failed load is tried again, and throws again, on the next
  // call.
  opened_ = true;
}

// Non-string values come back as text: true gives "true", 3 gives "3", an array or object its
// compact JSON. A JSON null reads like a missing key.
std::optional<QString> PreferencesFile::getString(const QString& key) {
  open();
  const auto it = values_.constFind(key);
  if (it == values_.constEnd()) return std::nullopt;
  if (it->isString()) return it->toString();
  if (it->isDouble()) return QString::number(it->toDouble());
  if (it->isBool()) return it->toBool() ? QStringLiteral("true") : QStringLiteral("false");
  if (it->isNull()) return std::nullopt;
  const QJsonDocument doc = it->isArray() ? QJsonDocument(it->toArray()) : QJsonDocument(it->toObject());
  return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

void PreferencesFile::setString(const QString& key, const QString& value) {
  open();
  values_.insert(key, value);
  write();
}

void PreferencesFile::remove(const QString& key) {
  open();
  // An absent key costs no file write.
  if (!values_.contains(key)) return;
  values_.remove(key);
  write();
}

QJsonObject PreferencesFile::all() {
  open();
  return values_;
}

void PreferencesFile::write() {
  QDir().mkpath(QFileInfo(path_).absolutePath());
  // Written to a temporary file that replaces the old one in commit(), so a failure keeps the
  // previous contents. commit() also reports an earlier failed write.
  QSaveFile f(path_);
  if (!f.open(QIODevice::WriteOnly)) {
    throw PreferencesError("PathAccessException: cannot write preferences " + path_ + ": " + f.errorString(),
                           false);
  }
  f.write(QJsonDocument(values_).toJson(QJsonDocument::Compact));
  if (!f.commit()) {
    throw PreferencesError("PathAccessException: cannot write preferences " + path_ + ": " + f.errorString(),
                           false);
  }
}
