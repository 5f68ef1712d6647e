// Launch at log-on: one entry in the current user's start-up entries, named
// after the application, that starts the program by its full path.
//
// This machine's stand-in is an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<name>.desktop) whose Exec line holds the
// quoted path. A Windows backend writes the current user's Run key value
// instead; such an entry cannot start a program that needs administrator
// rights (Windows skips elevation at log-on), so that backend should use a
// scheduled task "at log-on, run with highest privileges" for this client.
#pragma once

#include <QString>

namespace platform {

class LaunchAtLogon {
 public:
  // Names the entry and the program it starts; switches nothing on.
  void setup(const QString& appName, const QString& executablePath);
  bool enable(QString* error = nullptr);
  bool disable(QString* error = nullptr);
  // True when the entry exists, starts this program and is not switched off.
  bool isEnabled() const;

  QString entryPath() const;
  QString executable() const { return executable_; }
  // The Exec value for a path: always quoted, with the characters the
  // entry format reserves escaped.
  static QString execLine(const QString& executablePath);

 private:
  QString name_;
  QString executable_;
};

}  // namespace platform
