// Downloads of large files (the client's installer updates) into the client's
// own download folder. Bytes go to NAME.tmp and become NAME only when the
// body is complete; an interrupted download continues from the .tmp with a
// range request, and the server's answer decides whether the bytes on disk
// are kept: only a 206 whose Content-Range starts where the .tmp ends is
// appended. NAME.meta.json is a side file the caller fills.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace dl {

using Json = nlohmann::ordered_json;

struct DownloadProgress {
  qint64 received = 0;
  qint64 total = -1;  // -1: unknown
  bool operator==(const DownloadProgress&) const = default;
  // "1023B", "1.5KB", "1.0MB", "1.0GB".
  static QString formatBytes(qint64 n);
};

class Downloader {
 public:
  using OnDone = std::function<void(const QString& path)>;
  using OnError = std::function<void(const QString& message)>;
  using OnProgress = std::function<void(const DownloadProgress&)>;

  // Runs one download; reports only through the callbacks. A cancelled
  // download reports nothing. The task itself never fails.
  static QCoro::Task<void> download(QString name, OnDone onDone, OnError onError, OnProgress onProgress,
                                    QString url);
  static bool isDownloading(const QString& name);
  static void cancel(const QString& name);

  static QString getFilePath(const QString& name);
  static bool fileExists(const QString& name);
  static std::optional<Json> readMetadata(const QString& name);
  static void writeMetadata(const QString& name, const Json& object);
  // Removes NAME, NAME.tmp and NAME.meta.json, each when present.
  static void deleteFile(const QString& name);

  // The URL's last path segment, percent-decoded, or a decimal hash of the
  // URL when the path has none; the empty text when that name is not a safe
  // installer name (see isSafeFileName).
  static QString getFileName(const QString& url);
  // A plain file name of this folder ending in .exe or .msi: no separators,
  // drive or stream colons, device names, leading dots, trailing dots or
  // blanks, control characters.
  static bool isSafeFileName(const QString& name);

  // The last recorded progress of a name (none before its first download).
  static std::optional<DownloadProgress> progressOf(const QString& name);

  // Tests: time-outs of the download client (connect, then silence while
  // receiving).
  static void setTimeouts(int connectMs, int receiveMs);
};

}  // namespace dl
