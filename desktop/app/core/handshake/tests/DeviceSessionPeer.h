// The fake service API of the client's tests, seen from the device session:
// the first served address is the API domain in use.
#pragma once

#include <QString>

#include "app/core/net/NetClient.h"
#include "app/core/net/testing/FakeServiceProcess.h"

namespace testpeer {

using Json = net::Json;
using nettest::run;

class DeviceSessionPeer {
 public:
  static DeviceSessionPeer& get() {
    static DeviceSessionPeer p;
    return p;
  }
  Json control(const QByteArray& method, const QString& path, const Json& body = Json::object()) {
    return method == "GET" ? peer().get(path) : peer().control(path, body);
  }
  void reset() { peer().reset(); }
  // Queues replies for a path under "/cli/v2".
  void script(const QString& path, const Json& replies) { peer().script("/cli/v2" + path, replies); }
  // Requests seen for a path under "/cli/v2", oldest first.
  Json requests(const QString& path) {
    Json out = Json::array();
    for (Json& r : peer().requests("/cli/v2" + path)) out.push_back(std::move(r));
    return out;
  }

  QString host;
  QString verifyKeyB64;

 private:
  DeviceSessionPeer() {
    host = peer().hosts.first();
    verifyKeyB64 = peer().verifyKey;
    net::currentApiDomain() = host;
  }
  static nettest::FakeServiceProcess& peer() { return nettest::FakeServiceProcess::instance(); }
};

}  // namespace testpeer
