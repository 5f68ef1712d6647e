// Full synchronisation: the server configuration, the account, the service
// areas, the account's devices and the version information, each handed to
// its controller and kept in the sys table.
//
// Answers are applied one at a time and in the order their requests were
// made: an answer whose request is older than one already applied is
// dropped, so a slow reply can never put back older state.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "app/core/events/SyncTargets.h"

namespace events {

// Posts a JSON map to a service path and yields the reply's "data".
using Post = std::function<QCoro::Task<Json>(const QString& path, Json body)>;
// Api::post of the service facade.
Post defaultPost();

// What a log line may say about a map or list: its keys or its length.
QString shapeOf(const Json& v);

class SyncData {
 public:
  SyncData() = delete;
  // Applies one sync answer (made for the request numbered seq; 0 takes the
  // next number). Each step is awaited; a failure ends the application with
  // the earlier steps applied, and reaches the caller.
  static QCoro::Task<void> init(Json answer, quint64 seq = 0);
  static QCoro::Task<void> setTokenList(const Json& list);
  static QCoro::Task<void> setVer(const std::optional<Json>& value);
  static QCoro::Task<void> delVer();

  // A number for a sync request about to be sent.
  static quint64 nextSeq();
  static quint64 appliedSeq();
  static void resetForTests();

 private:
  static QCoro::Task<void> apply(const Json& answer);
  static QCoro::Task<void> syncConf(const Json& conf);
  static QCoro::Task<void> syncUser(const Json& user);
  static QCoro::Task<void> areaList(const Json& list);
  static QCoro::Task<void> tokenList(const Json& list);
};

class SyncService {
 public:
  static SyncService& instance();
  void setPost(Post post) { post_ = std::move(post); }
  // One full synchronisation; request and application failures reach the caller.
  QCoro::Task<void> syncAll();

 private:
  Post post_;
};

}  // namespace events
