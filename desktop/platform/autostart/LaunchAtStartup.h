// Launch at log-on: one start-up entry of the current user, named after the
// application, that starts the given executable. On Windows that is a value
// under the user's Run key; here it is an XDG autostart desktop entry
// ($XDG_CONFIG_HOME/autostart/<name>.desktop).
#pragma once

#include <QString>

namespace platform {

class LaunchAtStartup {
 public:
  static LaunchAtStartup& instance();

  // Names the entry and the program it starts. A name that cannot be a file
  // name (empty, a slash, "." or "..") leaves the facility unconfigured.
  bool setup(const QString& appName, const QString& appPath);
  bool configured() const { return !appName_.isEmpty() && !appPath_.isEmpty(); }

  // On when the entry exists and starts this executable.
  bool isEnabled() const;
  // Each answers whether it succeeded; unconfigured answers false.
  bool enable();
  bool disable();

  QString entryPath() const;
  QString appName() const { return appName_; }
  QString appPath() const { return appPath_; }

  // The Exec value for a path: quoted as desktop entries need it.
  static QString execLine(const QString& path);

 private:
  QString appName_;
  QString appPath_;
};

}  // namespace platform
