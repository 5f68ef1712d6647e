// The one shared HTTP client of all service calls: its base URL follows the
// API domain in use; it is replaced by age (6 h) and by use (2000 requests),
// recycled after network failures (at most once per 30 s), and a replaced
// client is closed 60 s later so requests under way can finish.
#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "app/core/net/HandshakeService.h"
#include "app/core/net/HttpClient.h"
#include "app/core/storage/SessionStore.h"

namespace net {

// The API domain in use (a bare host name); UI thread only.
QString& currentApiDomain();
// "https://" + currentApiDomain()
QString apiBaseUrl();

class NetClient {
 public:
  NetClient();
  ~NetClient();
  static NetClient& instance();
  // Tests: a fresh process-wide client.
  static void resetInstance();

  void init(storage::DeviceKeys& keys, HandshakeService& handshake, storage::SessionStore& store);
  bool isInitialized() const { return initialized_; }

  // The client for one request, replaced first when it is too old or used up.
  // Throws std::logic_error("NetClient not initialized") before init.
  HttpClient* transport();
  HttpClient* current() const { return transport_; }
  int requestCount() const { return requestCount_; }

  void updateBaseUrlFromConf();
  void recycleTransport(const QString& reason);
  // Quit: every client, also those replaced but not yet closed, ends its
  // requests (as cancelled) and refuses new ones; transport() throws after.
  // Closed clients are deleted with this object.
  void closeAll();

  // Ages and gaps on async::Clock, in milliseconds.
  static constexpr qint64 kMaxAgeMs = 21'600'000LL;
  static constexpr int kMaxRequests = 2000;
  static constexpr qint64 kRecycleGapMs = 30'000LL;
  static constexpr int kCloseDelayMs = 60'000;

 private:
  HttpClient* build();
  void replaceTransport(const QString& reason);

  storage::SessionStore* store_ = nullptr;
  storage::DeviceKeys* keys_ = nullptr;
  HandshakeService* handshake_ = nullptr;
  bool initialized_ = false;
  HttpClient* transport_ = nullptr;
  std::vector<QPointer<HttpClient>> retired_;  // replaced, closed and deleted later
  bool closed_ = false;
  qint64 createdAt_ = 0;
  std::optional<qint64> lastRecycleAt_;
  int requestCount_ = 0;
};

}  // namespace net
