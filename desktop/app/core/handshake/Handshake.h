// The device session: registration of the device token, the signed X25519
// handshake that yields the session keys, and the launch report.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/async/SharedCompletion.h"
#include "app/core/net/HandshakeService.h"
#include "app/core/net/HttpClient.h"
#include "app/core/storage/SessionStore.h"

namespace handshake {

// A short-lived client for one device request: base URL of the current API
// domain, 10 s connect, 20 s receive, every status 200..599 a reply.
std::unique_ptr<net::HttpClient> makeDeviceClient();

class DeviceRegisterService {
 public:
  DeviceRegisterService(net::HttpClient& client, storage::SessionStore& store, storage::DeviceKeys& keys)
      : client_(client), store_(store), keys_(keys) {}
  QCoro::Task<void> ensureDeviceToken(const QString& channel, std::optional<QString> osVer = std::nullopt);
  QCoro::Task<void> rotateToken();

 private:
  net::HttpClient& client_;
  storage::SessionStore& store_;
  storage::DeviceKeys& keys_;
};

// Registration as start-up runs it for one API domain: its own client, up to
// three tries 2 s then 4 s apart (on async::Clock); an endpoint failure is
// passed on at once so that the caller can move to the next domain.
QCoro::Task<void> registerWithRetries(storage::SessionStore& store, storage::DeviceKeys& keys,
                                      const QString& channel, std::optional<QString> osVer);

class HandshakeService : public net::HandshakeService {
 public:
  HandshakeService(storage::SessionStore& store, storage::DeviceKeys& keys) : store_(store), keys_(keys) {}
  QCoro::Task<void> ensureSession() override;
  QCoro::Task<void> refreshSession() override;
  QCoro::Task<void> handshake();
  // The validity rule reads async::Clock.
  bool sessionValid();

 private:
  QCoro::Task<void> handshakeWithLocalRecovery();

  storage::SessionStore& store_;
  storage::DeviceKeys& keys_;
  SharedCompletion<void> pending_;
};

class LaunchReportService {
 public:
  static void reportOnce(storage::SessionStore& store, storage::DeviceKeys& keys);
  static const QString& launchId();
  static bool reportDone();
  static bool reportInFlight();
  static void resetForTests();
};

// The device-endpoint failures that count as "could not reach the service".
bool isTransportFailure(std::exception_ptr e);
// "abcdefgh..." for a token longer than 8 characters, else "".
QString tokenPrefix(const QString& token);

}  // namespace handshake
