// Requests per second through the shared transport to the fake service on
// loopback: enveloped (session, AES-GCM both ways) against plain requests on
// the same client, measured in the same run. Prints both and their ratio.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>

#include "app/core/handshake/Handshake.h"
#include "app/core/net/NetClient.h"
#include "app/core/net/testing/FakeServiceProcess.h"

namespace {

QCoro::Task<void> burst(net::NetClient& nc, int count, bool enc) {
  net::Json body = net::Json::object();
  body["page"] = 1;
  body["filter"] = "all";
  body["items"] = net::Json::array({1, 2, 3, 4, 5, 6, 7, 8});
  for (int i = 0; i < count; ++i) {
    net::HttpClient* c = nc.transport();
    net::RequestOptions r = c->request("POST", "/cli/v2/bench/echo");
    r.body = body;
    r.extra["enc"] = enc;
    co_await c->send(std::move(r));
  }
}

double perSecond(net::NetClient& nc, int count, bool enc) {
  QElapsedTimer t;
  t.start();
  nettest::run(burst(nc, count, enc));
  return count * 1000.0 / double(std::max<qint64>(1, t.elapsed()));
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("BRIMO_SERVICE_API_PEER"))
    qputenv("BRIMO_SERVICE_API_PEER", BRIMO_SERVICE_API_PEER_DEFAULT);
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
  nettest::ensureApp();
  nettest::FakeServiceProcess& peer = nettest::FakeServiceProcess::instance();
  nettest::Stores stores;
  net::currentApiDomain() = peer.hosts[0];
  handshake::HandshakeService hs(*stores.store, *stores.keys);
  net::NetClient nc;
  nc.init(*stores.keys, hs, *stores.store);
  peer.script("/cli/v2/bench/echo", net::Json::array());
  peer.control("/default",
               {{"path", "/cli/v2/bench/echo"}, {"reply", {{"data", {{"ok", true}, {"rows", {1, 2, 3}}}}}}});

  perSecond(nc, 20, true);  // session, connection and caches warm
  const double enveloped = perSecond(nc, count, true);
  peer.control("/config", {{"require_envelope", false}});
  perSecond(nc, 20, false);
  const double plain = perSecond(nc, count, false);
  std::printf("requests=%d enveloped=%.0f/s plain=%.0f/s ratio(enveloped/plain)=%.3f\n", count, enveloped,
              plain, enveloped / plain);
  return 0;
}
