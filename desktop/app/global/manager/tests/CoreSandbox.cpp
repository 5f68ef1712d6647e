/*
 * Points the process environment at one temporary folder and one reserved port, so that the core,
 * the helper library and the code under test meet only there, and the destructor kills the cores
 * and clears the variables. The trace file is the shared record: the call list is filtered from
 * it, and the destructor takes from it the pids to kill. The environment belongs to the whole
 * process, so only one sandbox may live at a time.
 */
#include "CoreSandbox.h"

#include <signal.h>

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <set>

#include "app/global/manager/ServiceManager.h"

namespace {
const char* kVars[] = {"HOME",
                       "BRIMO_CONTROL_PORT",
                       "BRIMO_HOST_STATE",
                       "BRIMO_RUNDLL_TRACE",
                       "BRIMO_RUNDLL_STATE_DIR",
                       "BRIMO_RUNDLL_CORE_LOG"};
}

QString CoreSandbox::distDir() { return QString::fromLocal8Bit(qgetenv("BRIMO_DIST_DIR")); }

// The name in parentheses may itself contain ')', so the state letter is sought two characters
// after the last one: "42 (a) b) S 1" gives 'S'. A zombie ('Z') counts as dead.
bool CoreSandbox::alive(int pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray s = stat.readAll();
  const qsizetype close = s.lastIndexOf(')');
  return close > 0 && close + 2 < s.size() && s[close + 2] != 'Z';
}

bool CoreSandbox::freeze(int pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  // kill() can return before every thread has stopped, so the states are polled, 500 times with 2
  // ms between.
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    for (const QString& tid :
         QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      QFile stat(QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(tid));
      // A thread that ended after the listing has no stat file and must not hold up the result.
      if (!stat.open(QIODevice::ReadOnly)) continue;
      const QByteArray s = stat.readAll();
      const qsizetype close = s.lastIndexOf(')');
      if (close < 0 || close + 2 >= s.size() || (s[close + 2] != 'T' && s[close + 2] != 't')) all = false;
    }
    if (all) return true;
    QThread::msleep(2);
  }
  return false;
}

// port_ is read from reserved_, so reserved_ must stay declared before it.
CoreSandbox::CoreSandbox() : port_(reserved_.port()) {
  QDir().mkpath(dir() + "/home");
  qputenv("HOME", (dir() + "/home").toUtf8());
  qputenv("BRIMO_CONTROL_PORT", QByteArray::number(port_));
  qputenv("BRIMO_HOST_STATE", hostStatePath().toUtf8());
  qputenv("BRIMO_RUNDLL_TRACE", tracePath().toUtf8());
  qputenv("BRIMO_RUNDLL_STATE_DIR", dir().toUtf8());
  qputenv("BRIMO_RUNDLL_CORE_LOG", (dir() + "/core.stderr").toUtf8());
  ServiceManager::setProgramDir(distDir());
}

CoreSandbox::~CoreSandbox() {
  // Every core the library started for this sandbox, whatever state it is in.
  std::set<int> pids;
  if (corePid() > 0) pids.insert(corePid());
  for (const TraceLine& l : trace()) {
    if (l.what == "leave" && (l.name == "RunServer" || l.name == "RestartService") && l.rest.toInt() > 0) {
      pids.insert(l.rest.toInt());
    }
  }
  for (int pid : pids) {
    // The pid may by now belong to another program, so only a process whose executable is the core
    // is killed.
    if (!alive(pid) ||
        !QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).endsWith("brimocore.exe"))
      continue;
    ::kill(pid, SIGKILL);
    ::kill(pid, SIGCONT);
  }
  // Waits up to 2 s for each core, because the temporary folder and the port are released only
  // after this body ends.
  for (int pid : pids) {
    for (int i = 0; i < 100 && alive(pid); ++i) QThread::msleep(20);
  }
  for (const char* v : kVars) qunsetenv(v);
  for (const char* v :
       {"BRIMO_RUNDLL_FAULT_DecPort", "BRIMO_RUNDLL_FAULT_InstallTap", "BRIMO_RUNDLL_FAULT_RunServer",
        "BRIMO_RUNDLL_FAULT_RepairLoopbackRoute", "BRIMO_RUNDLL_FAULT_KillServiceProcess"}) {
    qunsetenv(v);
  }
}

std::vector<TraceLine> CoreSandbox::trace() const {
  std::vector<TraceLine> out;
  QFile f(tracePath());
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& raw : f.readAll().split('\n')) {
    const QString line = QString::fromUtf8(raw);
    const QStringList parts = line.split(' ');
    // Also drops the empty piece after the last newline.
    if (parts.size() < 5) continue;
    TraceLine t;
    t.tid = parts[2].toLong();
    t.what = parts[3];
    t.name = parts[4];
    t.rest = parts.mid(5).join(' ');
    out.push_back(t);
  }
  return out;
}

QStringList CoreSandbox::calls() const {
  QStringList names;
  for (const TraceLine& l : trace()) {
    if (l.what == "enter") names << l.name;
  }
  return names;
}

// This also erases the pids the destructor would read; afterwards it knows an earlier core only
// through the pid file.
void CoreSandbox::clearTrace() const { QFile::resize(tracePath(), 0); }

int CoreSandbox::corePid() const {
  QFile f(dir() + QStringLiteral("/brimocore-%1.pid").arg(port_));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return f.readAll().trimmed().toInt();
}

QString CoreSandbox::coreLog() const {
  QFile f(dir() + "/home/.brimovpnlog/brimocore.exe-" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool pumpUntil(const std::function<bool()>& pred, int ms) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    // Asks once more, so a condition met during the last pass still counts.
    if (t.elapsed() > ms) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

void pumpFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
}
