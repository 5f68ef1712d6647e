/*
 * Turns start at log-on on or off by writing or deleting one desktop entry in the user's autostart
 * folder. setup comes first and only stores the name and path; without them enable fails and
 * isEnabled answers false. The file name and Exec value are derived again on each call, so
 * isEnabled recognises an entry only while they still match what enable wrote.
 */
#include "platform/autostart/LaunchAtLogon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

namespace platform {

namespace {
QString autostartDir() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty()) base = QDir::homePath() + "/.config";
  return base + "/autostart";
}

QString safeFileName(const QString& name) {
  QString out = name;
  // Slashes are replaced too, so a name cannot lead out of the folder: "My App/2" becomes
  // "My_App_2".
  out.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
  return out.isEmpty() ? QStringLiteral("app") : out;
}

// One line of the entry, without new lines that would start another key.
QString oneLine(QString text) {
  text.replace('\n', ' ').replace('\r', ' ');
  return text;
}
}  // namespace

void LaunchAtLogon::setup(const QString& appName, const QString& executablePath) {
  name_ = appName;
  const QFileInfo fi(executablePath);
  const QString canonical = fi.canonicalFilePath();
  // The canonical path resolves links but is empty when the file does not exist; the absolute path
  // then stands in.
  executable_ = canonical.isEmpty() ? fi.absoluteFilePath() : canonical;
}

QString LaunchAtLogon::entryPath() const { return autostartDir() + "/" + safeFileName(name_) + ".desktop"; }

// Works in three passes whose order matters. For /opt/a$b%c the loop gives /opt/a\$b%c, the
// percent pass /opt/a\$b%%c, and the last pass /opt/a\\$b%%c. Doubling backslashes comes last so
// that it also covers those the loop added; a backslash in the path ends up as four.
QString LaunchAtLogon::execLine(const QString& executablePath) {
  QString escaped;
  for (const QChar c : oneLine(executablePath)) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') escaped += '\\';
    escaped += c;
  }
  // A single percent sign would start a field code such as %f in an Exec value.
  escaped.replace('%', QStringLiteral("%%"));
  // The entry format reads backslashes once more before the Exec rules.
  escaped.replace('\\', QStringLiteral("\\\\"));
  return '"' + escaped + '"';
}

bool LaunchAtLogon::enable(QString* error) {
  if (name_.isEmpty() || executable_.isEmpty()) {
    if (error) *error = QStringLiteral("launch at log-on is not set up");
    return false;
  }
  if (!QDir().mkpath(autostartDir())) {
    if (error) *error = QStringLiteral("cannot create ") + autostartDir();
    return false;
  }
  QSaveFile f(entryPath());
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    if (error) *error = f.errorString();
    return false;
  }
  // Both values go into one arg call, which fills the places in a single pass, so "%2" inside the
  // name stays as it is.
  const QString body = QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nTerminal=false\n"
                                      "X-GNOME-Autostart-enabled=true\n")
                           .arg(oneLine(name_), execLine(executable_));
  f.write(body.toUtf8());
  // commit also fails after a failed write, so the result of write needs no check of its own.
  if (!f.commit()) {
    if (error) *error = f.errorString();
    return false;
  }
  return true;
}

bool LaunchAtLogon::disable(QString* error) {
  const QString path = entryPath();
  // A missing entry already means off, so repeated calls succeed.
  if (!QFile::exists(path)) return true;
  if (!QFile::remove(path)) {
    if (error) *error = QStringLiteral("cannot remove ") + path;
    return false;
  }
  return true;
}

bool LaunchAtLogon::isEnabled() const {
  if (name_.isEmpty()) return false;
  QFile f(entryPath());
  if (!f.open(QIODevice::ReadOnly)) return false;
  bool ours = false;
  for (const QByteArray& raw : f.readAll().split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    // An off switch wins wherever it stands, which is why a matching Exec line is only noted and
    // the loop runs on.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    if (line == "Exec=" + execLine(executable_)) ours = true;
  }
  return ours;
}

}  // namespace platform
