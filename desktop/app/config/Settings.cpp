/*
 * Resolves a key on each call from the environment, then the parsed settings file, then the
 * shipped default. The file is parsed by the first lookup that gets past the environment and stays
 * in one mutex-guarded table until reload() parses it again. The number and list forms build on
 * value(), so they follow the same order.
 */
#include "app/config/Settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace conf {
namespace {

struct FileValues {
  QMutex mutex;
  bool loaded = false;
  QHash<QString, QString> values;
};

FileValues& fileValues() {
  static FileValues* v = new FileValues;  // kept to the end: read from static destructors
  return *v;
}

// The caller holds v.mutex.
void loadLocked(FileValues& v) {
  v.values.clear();
  // Set before the file is opened, so a missing file counts as loaded and is not tried again on
  // each lookup.
  v.loaded = true;
  QFile f(settingsFilePath());
  if (!f.open(QIODevice::ReadOnly)) return;
  const QList<QByteArray> lines = f.readAll().split('\n');
  for (const QByteArray& raw : lines) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    const qsizetype eq = line.indexOf('=');
    // Skips lines with no '=' (-1) and lines with nothing before it (0).
    if (eq <= 0) continue;
    // Only the first '=' splits, so "A=b=c" stores "b=c". A key that appears twice keeps its last
    // value.
    v.values.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
  }
}

}  // namespace

QString programDir() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
  return QFileInfo(QFile::symLinkTarget("/proc/self/exe")).absolutePath();
}

QString settingsFilePath() {
  // Another file for a test run, as the core's BRIMO_CORE_SETTINGS_FILE.
  const QByteArray other = qgetenv("BRIMO_DESKTOP_SETTINGS_FILE");
  if (!other.isEmpty()) return QString::fromLocal8Bit(other);
  return programDir() + "/desktop.settings";
}

void reload() {
  FileValues& v = fileValues();
  QMutexLocker lock(&v.mutex);
  loadLocked(v);
}

QString value(const Key& key) {
  const QByteArray env = qgetenv(key.name);
  // An empty variable counts as unset, and so does an empty entry in the file below; neither can
  // blank out a shipped default.
  if (!env.isEmpty()) return QString::fromUtf8(env);
  FileValues& v = fileValues();
  QMutexLocker lock(&v.mutex);
  if (!v.loaded) loadLocked(v);
  auto it = v.values.constFind(QString::fromLatin1(key.name));
  if (it != v.values.constEnd() && !it->isEmpty()) return *it;
  return QString::fromUtf8(key.shipped);
}

int intValue(const Key& key) {
  bool ok = false;
  const int n = value(key).toInt(&ok);
  if (ok) return n;
  return QString::fromUtf8(key.shipped).toInt();
}

QStringList listValue(const Key& key) {
  QStringList out;
  for (const QString& item : value(key).split(',')) {
    const QString t = item.trimmed();
    if (!t.isEmpty()) out << t;
  }
  return out;
}

}  // namespace conf
