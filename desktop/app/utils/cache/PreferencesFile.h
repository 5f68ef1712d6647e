// The client's key-value preferences: one JSON-object file in the
// application data folder, kept in memory and written on every change.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>
#include <stdexcept>

class PreferencesError : public std::runtime_error {
 public:
  // format: the file exists but does not hold a JSON object.
  PreferencesError(const QString& message, bool format)
      : std::runtime_error(message.toStdString()), format_(format) {}
  bool isFormatError() const { return format_; }

 private:
  bool format_;
};

class PreferencesFile {
 public:
  explicit PreferencesFile(QString filePath);

  // The process-wide store, its file in platform::appDataDir().
  static PreferencesFile& instance();
  // Drops the process-wide store; the next instance() reads the file anew.
  static void forget();
  static QString defaultFilePath();

  // Reads the file once; throws PreferencesError (format or not).
  void open();
  bool isOpen() const { return opened_; }
  QString filePath() const { return path_; }

  // Each opens the store first when needed, so a damaged file reaches the caller.
  std::optional<QString> getString(const QString& key);
  void setString(const QString& key, const QString& value);
  void remove(const QString& key);
  QJsonObject all();

 private:
  void write();

  QString path_;
  QJsonObject values_;
  bool opened_ = false;
};
