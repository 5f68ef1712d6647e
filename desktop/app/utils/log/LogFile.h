// One ordered writer for a log file: lines are appended by a single thread in
// the order they were handed over, whole. Rotation (one older generation,
// ".1") is decided once, before the first append.
#pragma once

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class LogFile {
 public:
  static constexpr qint64 kRotateAbove = 10 * 1024 * 1024;

  // folder is resolved lazily, on the writer thread, at the first append.
  explicit LogFile(std::function<QString()> folder, QString name = QStringLiteral("p.log"));
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void append(QByteArray entry);
  void flush();
  QString path();  // empty until the first append resolved it

 private:
  void run();
  void resolve();

  std::function<QString()> folder_;
  QString name_;
  QString path_;
  bool resolved_ = false;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<QByteArray> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};
