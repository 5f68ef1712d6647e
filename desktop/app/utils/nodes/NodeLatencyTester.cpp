/*
 * Measures how long a TCP connection to a node takes. test derives a host and port from the record
 * and asks the local core over a hand-written HTTP request; only when no usable answer comes back
 * does it dial the node itself. The coroutines report failure through empty results and a
 * DialError, which the top level turns into short texts. Each network wait has its own limit, so a
 * silent peer cannot hold a test open. Lookup and ConnectGate exist because QCoro awaits signals:
 * they turn a callback and two socket signals into one signal each.
 */
#include "app/utils/nodes/NodeLatencyTester.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>
#include <QUrl>
#include <chrono>
#include <memory>

#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcoroiodevice.h>
#include <qcoro/qcorosignal.h>

#include "app/config/Conf.h"
#include "app/utils/text/JsonText.h"

namespace nodes {

namespace {
using namespace std::chrono_literals;

// A failed dial: its kind and message.
struct DialError {
  // The wait ran out. A timed-out dial sets socket as well, so both can be true.
  bool timeout = false;
  bool socket = false;  // a socket error (the next address may be tried)
  QString message;
};

class Lookup : public QObject {
  Q_OBJECT
 signals:
  void done(const QHostInfo& info);
};

// Ends on the socket's first outcome: connected, or an error.
class ConnectGate : public QObject {
  Q_OBJECT
 signals:
  void done(bool connected);
};

// True once connected within ms; false on an error or when the time is up
// (the socket then still says ConnectingState / HostLookupState).
QCoro::Task<bool> connectWithin(QTcpSocket& socket, const QHostAddress& address, quint16 port, int ms) {
  ConnectGate gate;
  // gate is the context of both connections, so they end with this function while the socket lives
  // on with the caller.
  QObject::connect(&socket, &QTcpSocket::connected, &gate, [&gate] { emit gate.done(true); });
  QObject::connect(&socket, &QTcpSocket::errorOccurred, &gate, [&gate] { emit gate.done(false); });
  socket.connectToHost(address, port);
  // The attempt may settle inside connectToHost. Its signal has then passed before anyone awaits
  // it, and without these two checks the wait would last the full ms.
  if (socket.state() == QAbstractSocket::ConnectedState) co_return true;
  if (socket.state() == QAbstractSocket::UnconnectedState) co_return false;
  const auto r = co_await qCoro(&gate, &ConnectGate::done, std::chrono::milliseconds(ms));
  // An empty result means that the time ran out.
  co_return r.has_value() && *r;
}

// The name's addresses, or nothing when the time is up. The lookup's signal
// object ends with this function: an answer that came just before the time
// ran out leaves QCoro's queued call on it, which only the object's end drops.
QCoro::Task<std::optional<QHostInfo>> lookupWithin(QString host, std::chrono::milliseconds limit) {
  Lookup lookup;
  // lookup is also the callback's context, so an answer that arrives after the limit is dropped
  // instead of reaching a dead object.
  QHostInfo::lookupHost(host, &lookup, [&lookup](const QHostInfo& info) { emit lookup.done(info); });
  auto info = co_await qCoro(&lookup, &Lookup::done, limit);
  if (!info) co_return std::nullopt;
  co_return std::move(*info);
}

// Connects or answers the error; the socket is handed over on success.
QCoro::Task<std::unique_ptr<QTcpSocket>> dial(QHostAddress address, quint16 port, int timeoutMs,
                                              DialError& err) {
  auto socket = std::make_unique<QTcpSocket>();
  // The time to the address itself is wanted, so a proxy set for the application must not be used.
  socket->setProxy(QNetworkProxy::NoProxy);
  const bool ok = co_await connectWithin(*socket, address, port, timeoutMs);
  if (ok) co_return socket;
  err.socket = true;
  // When connectWithin's own limit expires the socket has no error yet and is still connecting, so
  // the state decides. A refused connection is back in UnconnectedState with another error and is
  // no timeout.
  err.timeout = socket->error() == QAbstractSocket::SocketTimeoutError ||
                socket->state() != QAbstractSocket::UnconnectedState;  // still trying when the wait ended
  err.message = err.timeout ? QStringLiteral("connect timed out") : socket->errorString();
  socket->abort();
  co_return std::unique_ptr<QTcpSocket>();
}

QCoro::Task<std::unique_ptr<QTcpSocket>> connectTarget(LatencyTarget t, DialError& err) {
  QHostAddress literal;
  // A literal address needs no lookup and gets a single attempt of 4 s.
  if (literal.setAddress(t.host)) co_return co_await dial(literal, quint16(t.port), 4000, err);

  const std::optional<QHostInfo> info = co_await lookupWithin(t.host, 2000ms);
  if (!info) {
    err = DialError{true, false, QStringLiteral("name lookup timed out")};
    co_return std::unique_ptr<QTcpSocket>();
  }
  // At most two IPv4 addresses are tried, so a name costs no more than about 2 + 3 + 3 = 8 s.
  QList<QHostAddress> v4;
  for (const QHostAddress& a : info->addresses())
    if (a.protocol() == QAbstractSocket::IPv4Protocol && v4.size() < 2) v4 << a;
  // A failed lookup also has an empty address list and ends here, as a socket error and not as a
  // timeout.
  if (v4.isEmpty()) {
    err = DialError{false, true, "no ipv4 address for " + t.host};
    co_return std::unique_ptr<QTcpSocket>();
  }
  for (const QHostAddress& a : v4) {
    DialError e;
    auto s = co_await dial(a, quint16(t.port), 3000, e);
    if (s) co_return s;
    // Each attempt starts with a fresh error, so the caller sees that of the last address tried. A
    // timeout on the first address still leads to the second, because dial marks it as a socket
    // error too.
    err = e;
    if (!e.socket) break;
  }
  co_return std::unique_ptr<QTcpSocket>();
}

// One HTTP/1.1 POST to the core with its own deadlines; none on any failure.
QCoro::Task<std::optional<QByteArray>> postToCore(const QByteArray& body) {
  QTcpSocket socket;
  socket.setProxy(QNetworkProxy::NoProxy);
  const QString host = Conf::controlHost();
  const quint16 port = quint16(Conf::controlPort());
  QHostAddress address;
  if (!address.setAddress(host))
    address = QHostAddress::LocalHost;  // the control endpoint is a loopback literal
  if (!co_await connectWithin(socket, address, port, 2000)) co_return std::nullopt;
  QByteArray req = "POST /speedtest HTTP/1.1\r\nHost: " + host.toLatin1() + ":" + QByteArray::number(port) +
                   "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\n\r\n" + body;
  socket.write(req);
  // One deadline covers all reads together: after 3000 ms the next read gets 4000 ms, so an answer
  // that trickles in cannot extend the wait.
  QElapsedTimer waited;
  waited.start();
  QByteArray raw;
  constexpr qint64 kAnswerMs = 7000;
  while (true) {
    const qint64 left = kAnswerMs - waited.elapsed();
    if (left <= 0) co_return std::nullopt;
    raw += co_await qCoro(&socket).readAll(std::chrono::milliseconds(left));
    if (raw.size() > (1 << 20)) co_return std::nullopt;  // no answer of the core is this long
    const qsizetype headEnd = raw.indexOf("\r\n\r\n");
    if (headEnd >= 0) {
      // Lower case is only for finding headers; the offsets fit raw too, and the body is cut from
      // raw unchanged.
      const QByteArray head = raw.left(headEnd).toLower();
      const qsizetype cl = head.indexOf("content-length:");
      if (cl >= 0) {
        const qsizetype eol = head.indexOf("\r\n", cl);
        // head ends before the blank line, so a length in the last header has no line end after
        // it; -1 then takes the rest of head.
        const qint64 len = head.mid(cl + 15, eol < 0 ? -1 : eol - cl - 15).trimmed().toLongLong();
        // A known length ends the wait without the core closing the connection, and bytes beyond
        // it are cut off.
        if (raw.size() - headEnd - 4 >= len) co_return raw.mid(headEnd + 4, len);
      } else if (head.contains("transfer-encoding: chunked")) {
        // Whole once the last chunk is in.
        if (raw.endsWith("0\r\n\r\n")) {
          // For "4\r\nabcd\r\n0\r\n\r\n": eol is 1 and n is 4, so "abcd" is taken from offset 3
          // and rest goes on at 1 + 2 + 4 + 2 = 9, where the size 0 ends the loop.
          QByteArray out, rest = raw.mid(headEnd + 4);
          while (true) {
            const qsizetype eol = rest.indexOf("\r\n");
            if (eol < 0) break;
            bool ok = false;
            const qint64 n = rest.left(eol).trimmed().toLongLong(&ok, 16);
            if (!ok || n == 0) break;
            out += rest.mid(eol + 2, n);
            rest = rest.mid(eol + 2 + n + 2);
          }
          co_return out;
        }
      }
    }
    // Bytes that came in together with the close are still read first; only a closed and drained
    // socket ends the loop here.
    if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0) {
      if (headEnd >= 0) co_return raw.mid(headEnd + 4);  // closed: the body ends here
      co_return std::nullopt;
    }
  }
}
}  // namespace

// The first key that is present and not null wins, even if its text is blank; later keys are then
// not looked at.
QString NodeLatencyTester::_endpointText(const Json& record) {
  if (!record.is_object()) return QString();
  for (const char* k : {"endpoint", "sercode", "url"}) {
    auto it = record.find(k);
    if (it != record.end() && !it->is_null()) return text::jsonText(*it).trimmed();
  }
  return QString();
}

bool NodeLatencyTester::_isLatencyEndpointScheme(const QString& s) {
  static const QStringList ok{"wss",    "ws", "socks5",      "socks5h", "vless",
                              "trojan", "ss", "shadowsocks", "vmess"};
  return ok.contains(s);
}

int NodeLatencyTester::_defaultPortForScheme(const QString& s) {
  if (s == "ws") return 80;
  if (s == "socks5" || s == "socks5h") return 1080;
  return 443;
}

// Both values go through their text form, so a port may be the number 443 or the text "443".
std::optional<LatencyTarget> NodeLatencyTester::_targetFromHostPort(const Json& host, const Json& port) {
  const QString h = text::jsonText(host).trimmed();
  bool ok = false;
  const int p = text::jsonText(port).trimmed().toInt(&ok, 10);
  if (h.isEmpty() || !ok || p <= 0) return std::nullopt;
  return LatencyTarget{h, p};
}

std::optional<LatencyTarget> NodeLatencyTester::_targetFromEndpoint(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  // Strict mode refuses a malformed link instead of repairing it.
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QString host = url.host().trimmed();
  if (host.isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  // A vmess link packs its server into an encoded payload, so the URL's host is not the node; the
  // caller goes on to the record's address fields. The scheme check expects lower case.
  if (!_isLatencyEndpointScheme(scheme) || scheme == "vmess") return std::nullopt;
  // Shadowsocks has no default port here, so without this line such a link would fall through to
  // 443.
  if ((scheme == "ss" || scheme == "shadowsocks") && url.port() < 0) return std::nullopt;
  const int port = url.port() >= 0 ? url.port() : _defaultPortForScheme(scheme);
  if (port <= 0) return std::nullopt;
  return LatencyTarget{host, port};
}

std::optional<LatencyTarget> NodeLatencyTester::_latencyTarget(const Json& r) {
  if (auto t = _targetFromEndpoint(_endpointText(r))) return t;
  // A missing key gives null, where at() alone would throw.
  auto member = [&r](const char* k) { return r.is_object() && r.contains(k) ? r.at(k) : Json(); };
  if (auto t = _targetFromHostPort(member("ip"), member("port"))) return t;
  return _targetFromHostPort(member("origin_ip"), member("origin_port"));
}

bool NodeLatencyTester::_isTimeoutMessage(const QString& text) {
  const QString t = text.toLower();
  return t.contains("timeout") || t.contains("timed out");
}

QString NodeLatencyTester::_errorText(const Json& value) {
  const QString t = text::jsonText(value).toLower();
  if (t == "no-target") return "--";
  if (_isTimeoutMessage(t)) return "timeout";
  return "fail";
}

// Nothing returned means that the core could not be asked, and the caller may dial itself. A JSON
// object is final even when it reports a failure.
QCoro::Task<std::optional<QString>> NodeLatencyTester::_coreLatency(QString endpoint,
                                                                    std::optional<LatencyTarget> target) {
  if (endpoint.isEmpty() && !target) co_return std::nullopt;
  Json req{{"endpoint", endpoint.toStdString()},
           {"host", target ? target->host.toStdString() : std::string()},
           {"port", target ? target->port : 0}};
  const std::optional<QByteArray> body = co_await postToCore(QByteArray::fromStdString(req.dump()));
  if (!body) co_return std::nullopt;
  const Json answer = text::parseJson(std::string_view(body->constData(), size_t(body->size())));
  if (!answer.is_object()) co_return std::nullopt;
  auto ok = answer.find("ok");
  // Only a real boolean true is success; the text "true" or the number 1 is treated as an error
  // answer.
  if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
    const QString n = answer.contains("latency_ms") ? text::jsonText(answer.at("latency_ms")) : QString();
    bool good = false;
    const qint64 ms = n.trimmed().toLongLong(&good, 10);
    // A missing or unreadable latency still counts as success and is shown as "0ms".
    co_return QString::number(good ? ms : 0) + "ms";
  }
  co_return _errorText(answer.contains("error") ? answer.at("error") : Json());
}

QCoro::Task<QString> NodeLatencyTester::_directLatency(LatencyTarget target) {
  QElapsedTimer started;
  // The clock starts before connectTarget, so the result includes the name lookup and a failed
  // first address.
  started.start();
  DialError err;
  std::unique_ptr<QTcpSocket> socket = co_await connectTarget(target, err);
  if (socket) {
    const qint64 ms = started.elapsed();
    socket->abort();
    co_return QString::number(ms) + "ms";
  }
  if (err.timeout) co_return "timeout";
  // The system's own error text can name a timeout that dial did not flag.
  if (err.socket && _isTimeoutMessage(err.message)) co_return "timeout";
  co_return "fail";
}

QCoro::Task<QString> NodeLatencyTester::test(Json entry) {
  if (!entry.is_object() || !entry.contains("value") || !entry.at("value").is_object()) co_return "--";
  const Json record = entry.at("value");
  const std::optional<LatencyTarget> target = _latencyTarget(record);
  if (auto r = co_await _coreLatency(_endpointText(record), target)) co_return *r;
  if (target) co_return co_await _directLatency(*target);
  co_return "--";
}

}  // namespace nodes

#include "NodeLatencyTester.moc"
