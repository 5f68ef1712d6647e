/*
 * Manages a start-up entry for one application through a process-wide object. setup checks the
 * name and path and must succeed before the other methods do anything. enable writes the entry and
 * then asks isEnabled to read it back, so success means that the file on disk is recognised.
 * isEnabled and enable share execLine, because the check compares the escaped text and not the
 * path.
 */
#include "platform/autostart/LaunchAtStartup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace platform {

namespace {

QString autostartDir() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  // The XDG rules tell programs to ignore a relative path in this variable.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.config";
  return base + "/autostart";
}

// The name is used unchanged as the file name, so a slash, a NUL character or a dot folder must be
// refused.
bool validName(const QString& name) {
  return !name.trimmed().isEmpty() && !name.contains('/') && !name.contains(QChar(0)) && name != "." &&
         name != "..";
}

// Reads one key of the [Desktop Entry] group.
QString entryValue(const QString& text, const QString& key) {
  bool inGroup = false;
  for (const QString& raw : text.split('\n')) {
    const QString line = raw.trimmed();
    if (line.startsWith('[')) {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    const int eq = line.indexOf('=');
    if (eq > 0 && line.left(eq).trimmed() == key) return line.mid(eq + 1).trimmed();
  }
  return QString();
}

}  // namespace

LaunchAtStartup& LaunchAtStartup::instance() {
  static LaunchAtStartup s;
  return s;
}

bool LaunchAtStartup::setup(const QString& appName, const QString& appPath) {
  // A desktop entry is line based: a line break cannot be written into it.
  const bool badPath = appPath.isEmpty() || appPath.contains('\n') || appPath.contains('\r');
  if (!validName(appName) || appName.contains('\n') || appName.contains('\r') || badPath) {
    // A refused setup also forgets the earlier values, so later calls cannot act on the previous
    // program.
    appName_.clear();
    appPath_.clear();
    return false;
  }
  appName_ = appName;
  appPath_ = appPath;
  return true;
}

QString LaunchAtStartup::entryPath() const {
  if (!configured()) return QString();
  return autostartDir() + "/" + appName_ + ".desktop";
}

// For /opt/a$b the loop gives /opt/a\$b and the doubling /opt/a\\$b. Doubling first would leave
// the loop's own backslashes single.
QString LaunchAtStartup::execLine(const QString& path) {
  // Inside double quotes the entry format reserves ", `, $ and \.
  QString q;
  for (QChar c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    q += c;
  }
  // The value itself is a string value: its own backslashes are escaped once more.
  q.replace("\\", "\\\\");
  return "\"" + q + "\"";
}

bool LaunchAtStartup::isEnabled() const {
  if (!configured()) return false;
  QFile f(entryPath());
  if (!f.open(QIODevice::ReadOnly)) return false;
  // The read is bounded, so keys beyond the first 64 KB are not seen.
  const QString text = QString::fromUtf8(f.read(64 * 1024));
  // In a desktop entry Hidden=true means the same as a deleted file, so it overrides a matching
  // Exec line.
  if (entryValue(text, "Hidden").compare("true", Qt::CaseInsensitive) == 0) return false;
  return entryValue(text, "Exec") == execLine(appPath_);
}

bool LaunchAtStartup::enable() {
  if (!configured()) return false;
  if (!QDir().mkpath(autostartDir())) return false;
  QSaveFile f(entryPath());
  if (!f.open(QIODevice::WriteOnly)) return false;
  QTextStream out(&f);
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << appName_ << "\n"
      << "Exec=" << execLine(appPath_) << "\n"
      << "X-GNOME-Autostart-enabled=true\n";
  // The stream buffers its text; it must reach the file before commit puts that file in place.
  out.flush();
  return f.commit() && isEnabled();
}

bool LaunchAtStartup::disable() {
  if (!configured()) return false;
  QFile f(entryPath());
  // Without an entry there is nothing to switch off, which counts as success.
  if (!f.exists()) return true;
  return f.remove();
}

}  // namespace platform
