// The client's logger. Each line is stamped with local time, level and the
// caller's location, then goes to the core's control socket while that link
// is up, else to the file logs/p.log (and, once enabled, to the core's
// "/uilog" endpoint too). Callers never wait for output and never pass secrets:
// tokens, passwords, keys and session ids are redacted before logging.
#pragma once

#include <QDebug>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <source_location>
#include <type_traits>

enum class LogLevel { info, warning, error, debug };

struct UILogRecord {
  QString level;
  QString timestamp;
  QString location;
  QString message;
  QJsonObject toJson() const;
};

namespace plog_detail {
template <class T>
QString text(const T& v) {
  if constexpr (std::is_convertible_v<const T&, QString>) {
    return QString(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? QStringLiteral("true") : QStringLiteral("false");
  } else if constexpr (std::is_arithmetic_v<T>) {
    return QString::number(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return QString::fromStdString(v);
  } else {
    QString s;
    QDebug(&s).noquote().nospace() << v;
    return s;
  }
}
}  // namespace plog_detail

class P {
 public:
  P() = delete;
  using RemoteWriter = std::function<void(const UILogRecord&)>;

  template <class T>
  static void info(const T& message, std::source_location loc = std::source_location::current()) {
    logs(plog_detail::text(message), LogLevel::info, loc);
  }
  static void warning(const QString& message, std::source_location loc = std::source_location::current()) {
    logs(message, LogLevel::warning, loc);
  }
  static void error(const QString& message, std::source_location loc = std::source_location::current()) {
    logs(message, LogLevel::error, loc);
  }
  static void debug(const QString& message, std::source_location loc = std::source_location::current()) {
    logs(message, LogLevel::debug, loc);
  }
  static void logs(const QString& message, LogLevel level,
                   std::source_location loc = std::source_location::current());

  // The control-socket sink; called on the thread that installed it. A sink
  // that throws sends the line the local way. Empty function = removed.
  static void setRemoteWriter(RemoteWriter writer);
  static bool hasRemoteWriter();
  // Once set (the core answered at start-up), lines also go to "/uilog".
  static void setDaemonLogEnabled(bool enabled);
  static bool daemonLogEnabled();

  // Blocks until every line started so far is in the file (exit, tests); on
  // the application's thread it also lets "/uilog" posts under way finish,
  // for at most a second.
  static void flush();
  // The log file; its folder is resolved on the first write of the process.
  static QString logFilePath();

  // Pieces of a line, public for tests.
  static QString timestamp();
  static QString lineTag(LogLevel level);
  static QString recordLevel(LogLevel level);
  static QString locationText(const std::source_location& loc);
  // "ns::Class::method" of a compiler's full function name (GCC's or clang's).
  static QString functionName(QString fullName);
  static QString parseStackLine(const QString& stackLine);
};
