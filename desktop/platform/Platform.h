// What the client needs of the operating system, behind narrow calls so that
// a Windows backend can sit beside this one.
#pragma once

#include <QString>
#include <QStringList>

class QWindow;

namespace platform {

// True when the process may change the host's network: on this platform the
// effective user is root or holds the network-administration capability.
// A check that cannot run answers false.
bool isAdministrator(QString* error = nullptr);

// Names of the running processes (image names, e.g. "brimocore.exe").
QStringList processNames();

struct ProcessQuery {
  int exitCode = -1;
  QString output;
};
// A process listing as text: one line per process, "\"name\",\"pid\"" in CSV
// form. With a non-empty imageName only processes of that name are listed.
ProcessQuery queryProcesses(const QString& imageName = QString());

// Per-user application data folder of the client (created on demand).
// BRIMO_APPDATA_DIR overrides it (tests use temporary folders).
QString appDataDir();

// Root of the machine-wide application data: the value of the variable
// "ProgramData", else "PROGRAMDATA", else this platform's folder for it
// ("/var/lib" here; BRIMO_PROGRAMDATA_DEFAULT overrides).
QString commonAppDataRoot();

// Window visibility of the client's one window.
void hideWindow(QWindow* window);
void showWindow(QWindow* window);

}  // namespace platform
