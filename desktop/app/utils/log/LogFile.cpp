/*
 * Takes log entries from any thread and appends them to a file on one background thread. append
 * only queues and wakes the writer, which swaps out the whole queue as a batch and does its file
 * work with the mutex released, so callers do not wait for the disk. The destructor lets the
 * writer drain the queue before joining it.
 */
#include "app/utils/log/LogFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

// The thread starts in this list; thread_ is declared last so that the mutex, queue and flags
// already exist when run uses them.
LogFile::LogFile(std::function<QString()> folder, QString name)
    : folder_(std::move(folder)), name_(std::move(name)), thread_([this] { run(); }) {}

LogFile::~LogFile() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LogFile::append(QByteArray entry) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(entry));
  }
  wake_.notify_one();
}

void LogFile::flush() {
  std::unique_lock lock(mu_);
  // An empty queue is not enough: a batch already taken out may still be on its way to the file,
  // which busy_ shows.
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

QString LogFile::path() {
  std::lock_guard lock(mu_);
  return path_;
}

void LogFile::resolve() {
  const QString dir = folder_();
  QDir().mkpath(dir);
  const QString path = dir + "/" + name_;
  QFileInfo info(path);
  if (info.exists() && info.size() > kRotateAbove) {
    // QFile::rename does not overwrite, so the older generation has to go first.
    QFile::remove(path + ".1");
    QFile::rename(path, path + ".1");
  }
  std::lock_guard lock(mu_);
  path_ = path;
  resolved_ = true;
}

void LogFile::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) {
      if (stop_) return;
      continue;
    }
    std::deque<QByteArray> batch;
    batch.swap(queue_);
    busy_ = true;
    const bool needResolve = !resolved_;
    lock.unlock();
    if (needResolve) resolve();
    QFile f(path());
    if (f.open(QIODevice::WriteOnly | QIODevice::Append)) {
      for (const QByteArray& e : batch) f.write(e);  // a failed write loses the line, as documented
    }
    // Closing writes out QFile's buffer, so it must precede clearing busy_, or flush could return
    // too early.
    f.close();
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}
