/*
 * Answers the client's questions about a Linux system: processes and capabilities come from /proc,
 * and data folders from environment variables with fallbacks. processNames and queryProcesses
 * share one walk over /proc. Failures surface differently: isAdministrator returns false with an
 * optional error text, queryProcesses sets exitCode, and the window calls throw on a null window.
 */
#include "platform/Platform.h"

#include <unistd.h>

#include <functional>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QWindow>

namespace platform {
namespace {

// Bit position within the capability mask, not a mask itself.
constexpr int kCapNetAdmin = 12;

QString envText(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

// Every process with a name (its comm), with its id.
void eachProcess(const std::function<void(const QString& name, const QString& pid)>& fn) {
  // /proc also holds folders such as "sys"; only those with numeric names are processes.
  for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    pid.toInt(&numeric);
    if (!numeric) continue;
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    // A process may end between the listing and this open, so a failure skips it and the walk goes
    // on.
    if (!comm.open(QIODevice::ReadOnly)) continue;
    // The kernel ends comm with a new line and keeps at most 15 characters of the name.
    const QString name = QString::fromUtf8(comm.readAll()).trimmed();
    if (!name.isEmpty()) fn(name, pid);
  }
}

}  // namespace

bool isAdministrator(QString* error) {
  if (geteuid() == 0) return true;
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) {
    if (error) *error = QStringLiteral("cannot read process status: ") + status.errorString();
    return false;
  }
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith("CapEff:")) continue;
    bool ok = false;
    // The set is hexadecimal after a 7-character label: "CapEff: 0000000000001000" has bit 12 set
    // and so gives true.
    const qulonglong caps = line.mid(7).trimmed().toULongLong(&ok, 16);
    if (!ok) {
      if (error) *error = QStringLiteral("unreadable capability set");
      return false;
    }
    return (caps >> kCapNetAdmin) & 1;
  }
  if (error) *error = QStringLiteral("no capability set in process status");
  return false;
}

QStringList processNames() {
  QStringList names;
  eachProcess([&](const QString& name, const QString&) { names << name; });
  return names;
}

ProcessQuery queryProcesses(const QString& imageName) {
  ProcessQuery q;
  QDir proc(QStringLiteral("/proc"));
  if (!proc.exists()) {
    // Tells a failed listing apart from one without matches, which gives exit code 0 and empty
    // output.
    q.exitCode = 1;
    return q;
  }
  eachProcess([&](const QString& name, const QString& pid) {
    if (!imageName.isEmpty() && name.compare(imageName, Qt::CaseInsensitive) != 0) return;
    q.output += QStringLiteral("\"%1\",\"%2\"\n").arg(name, pid);
  });
  q.exitCode = 0;
  return q;
}

QString appDataDir() {
  QString dir = envText("BRIMO_APPDATA_DIR");
  // The override is taken as the complete folder; the client's own subfolder is added only to the
  // standard location.
  if (dir.isEmpty()) {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    dir = (base.isEmpty() ? QDir::homePath() + "/.local/share" : base) + "/BrimoVPN";
  }
  QDir().mkpath(dir);
  return dir;
}

QString commonAppDataRoot() {
  // Variable names are case-sensitive here, so both spellings are tried. An empty value counts as
  // unset.
  QString v = envText("ProgramData");
  if (v.isEmpty()) v = envText("PROGRAMDATA");
  if (v.isEmpty()) v = envText("BRIMO_PROGRAMDATA_DEFAULT");
  if (v.isEmpty()) v = QStringLiteral("/var/lib");
  return v;
}

void hideWindow(QWindow* window) {
  if (!window) throw std::runtime_error("no window");
  window->hide();
}

void showWindow(QWindow* window) {
  if (!window) throw std::runtime_error("no window");
  window->show();
  // A visible window may still lie behind others, so it is also raised and asks for the focus.
  window->raise();
  window->requestActivate();
}

}  // namespace platform
