/*
 * Obtains the session that API calls rely on and keeps it in the SessionStore. ensureSession()
 * returns at once while the stored session is usable; otherwise it runs handshake(), which
 * registers the device if there is no token, exchanges X25519 keys, checks the server's Ed25519
 * signature and stores the derived keys. The type of a failure steers recovery: transport failures
 * go straight to the caller, while others may clear the stored token and session and lead to one
 * more try. Once a session exists, a launch report is sent in the background until one succeeds.
 */
#include "app/core/handshake/Handshake.h"

#include "app/utils/text/JsonText.h"

#include <QDateTime>
#include <QRegularExpression>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "app/config/Conf.h"
#include "app/core/async/Clock.h"
#include "app/core/handshake/SessionCrypto.h"
#include "app/core/net/AeadCipher.h"
#include "app/core/net/NetClient.h"
#include "app/utils/log/P.h"
#include "app/utils/text/Text.h"

namespace handshake {

using net::ApiEndpointException;
using net::Json;

namespace {
const QString kPrefix = "/cli/v2";

// The verification key is configuration, not device state: a missing or bad
// key fails the handshake without touching the stored token.
class VerifyKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called first in handshake(), so a bad configuration costs no request. Decoding is strict: a
// stray character fails instead of being skipped, and the result must have the 32 bytes of an
// Ed25519 public key.
QByteArray verifyKey() {
  const QString text = Conf::SERVER_SIGN_PK_B64().trimmed();
  if (text.isEmpty()) {
    P::error("[handshake] server verification key missing; no session without it");
    throw VerifyKeyError("[handshake] server verification key missing");
  }
  auto key = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!key || (*key).size() != 32) {
    P::error("[handshake] server verification key malformed; no session without it");
    throw VerifyKeyError("[handshake] server verification key malformed");
  }
  return *key;
}

// Status is checked before the text, so an error page is reported as "http-502" and not as bad
// JSON. These exceptions count as transport failures in isTransportFailure(), so a broken reply
// never makes the recovery discard the device token. A well-formed reply with a non-zero code is
// left to the caller.
Json decode(const QString& stage, const net::Reply& reply) {
  if (reply.status != 200) throw ApiEndpointException(stage, "http-" + QString::number(reply.status));
  Json j = ::text::parseJson<Json>(std::string_view(reply.raw.constData(), reply.raw.size()));
  if (j.is_discarded()) throw ApiEndpointException(stage, "invalid-json");
  if (!j.is_object()) throw ApiEndpointException(stage, "invalid-response");
  return j;
}

// A reply without a usable code becomes -1, so it fails the callers' comparison with 0.
qint64 codeOf(const Json& j) { return net::replyCode(j).value_or(-1); }

QString msgOf(const Json& j) {
  auto it = j.find("msg");
  return it == j.end() ? QString() : ::text::jsonText(*it);
}

// A missing member becomes the empty string, which callers reject together with an empty value.
QString textMember(const Json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() ? QString() : ::text::jsonString(*it);
}

std::string s(const QString& q) { return q.toStdString(); }
}  // namespace

// Each caller owns its client and closes it on success and on failure alike, which is why errors
// are kept in a variable until close() has run.
std::unique_ptr<net::HttpClient> makeDeviceClient() {
  net::ClientOptions o;
  o.baseUrl = net::apiBaseUrl();
  o.connectTimeoutMs = 10000;
  o.receiveTimeoutMs = 20000;
  o.defaultHeaders = {{"Accept", "application/json"},
                      {"Content-Type", "application/json"},
                      {"X-V", Conf::APP_VERSION.toUtf8()},
                      {"X-CLIENT", "2"}};
  if (!installedChannel().isEmpty()) o.defaultHeaders.append({"X-Channel", installedChannel().toUtf8()});
  o.defaultHeaders.append({"X-Build-ID", Conf::APP_BUILD_ID.toUtf8()});
  return std::make_unique<net::HttpClient>(o);
}

namespace {
QCoro::Task<net::Reply> devicePost(net::HttpClient& client, const QString& path, Json body) {
  net::RequestOptions r = client.request("POST", kPrefix + path);
  r.body = std::move(body);
  // Error statuses come back as ordinary replies, so decode() can report them with the name of the
  // stage.
  r.acceptAnyStatus = true;
  co_return co_await client.send(std::move(r));
}
}  // namespace

// For log lines. A token of 8 characters or fewer yields nothing, because its prefix would be the
// whole token.
QString tokenPrefix(const QString& token) { return token.size() > 8 ? token.left(8) : QString(); }

// Tells "no usable answer" apart from "the service refused". True makes both registerWithRetries()
// and handshakeWithLocalRecovery() give up at once; false allows another try. Must be given a real
// exception, as rethrowing a null pointer is undefined.
bool isTransportFailure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ApiEndpointException&) {
    return true;
  } catch (const net::TransportError& t) {
    // With a reply attached the service was reached, whatever the kind of error says.
    if (t.reply) return false;
    switch (t.kind) {
      case net::ErrorKind::connectionTimeout:
      case net::ErrorKind::sendTimeout:
      case net::ErrorKind::receiveTimeout:
      case net::ErrorKind::badCertificate:
      case net::ErrorKind::connectionError: return true;
      // An unclassified error counts only if a socket or TLS error lies beneath it.
      case net::ErrorKind::unknown: return t.innerSocket || t.innerTls;
      default: return false;
    }
  } catch (...) {
    return false;
  }
}

// ---- registration

QCoro::Task<void> DeviceRegisterService::ensureDeviceToken(const QString& channel,
                                                           std::optional<QString> osVer) {
  const QString id = keys_.getOrCreateDeviceId();
  P::info("設備ID:" + text::shortId(id));  // never the whole id: it keys the stored rows
  const auto stored = store_.deviceToken();
  // Read before the request, because an empty token in the reply means different things with and
  // without one already stored.
  const bool hadToken = stored && !stored->isEmpty();
  Json body = Json::object();
  body["device_id"] = s(id);
  body["platform"] = "windows";
  body["app_ver"] = s(Conf::APP_VERSION);
  // The key is sent in either case, as null when the version is not known.
  body["os_ver"] = osVer ? Json(s(*osVer)) : Json();
  body["model"] = nullptr;
  body["channel"] = s(channel);
  body["buildID"] = s(Conf::APP_BUILD_ID);
  body["client"] = "2";
  P::info("[register] POST " + kPrefix + "/device/register did=" + text::shortId(id));
  const net::Reply reply = co_await devicePost(client_, "/device/register", std::move(body));
  const Json j = decode("register", reply);
  if (codeOf(j) != 0) throw std::runtime_error(("register failed: " + msgOf(j)).toStdString());
  const Json data = j.contains("data") ? j.at("data") : Json();
  if (!data.is_object()) throw ApiEndpointException("register", "invalid-data");
  QString token;
  auto it = data.find("device_token");
  // A missing or null token is a valid answer and leaves token empty; a value of another type is
  // an error.
  if (it != data.end() && !it->is_null()) {
    if (!it->is_string()) throw ApiEndpointException("register", "invalid-data");
    token = QString::fromStdString(it->get<std::string>());
  }
  // Three outcomes: a new token replaces the stored one; no token while one is stored means only
  // the metadata was refreshed and the old one stays; no token on either side asks for one through
  // rotateToken().
  if (!token.isEmpty()) {
    store_.setDeviceToken(token);
    P::info("[register] ok did=" + text::shortId(id) + " token=" + tokenPrefix(token) + "...");
  } else if (hadToken) {
    P::info("[register] device metadata refreshed did=" + text::shortId(id));
  } else {
    P::warning("[register] server returned empty token, rotate...");
    co_await rotateToken();
  }
}

// The last resort for getting a token, so an empty one is an error here. The store is written only
// after all checks, so a failed rotation leaves the stored token as it was.
QCoro::Task<void> DeviceRegisterService::rotateToken() {
  const QString id = keys_.getOrCreateDeviceId();
  Json body = Json::object();
  body["device_id"] = s(id);
  const net::Reply reply = co_await devicePost(client_, "/device/token/rotate", std::move(body));
  const Json j = decode("rotate", reply);
  if (codeOf(j) != 0) throw std::runtime_error(("rotate failed: " + msgOf(j)).toStdString());
  const Json data = j.contains("data") ? j.at("data") : Json();
  if (!data.is_object()) throw ApiEndpointException("rotate", "invalid-data");
  const QString token = textMember(data, "device_token");
  if (token.isEmpty()) throw ApiEndpointException("rotate", "invalid-device-token");
  store_.setDeviceToken(token);
  P::info("[rotate] ok did=" + text::shortId(id) + " token=" + tokenPrefix(token) + "...");
}

QCoro::Task<void> registerWithRetries(storage::SessionStore& store, storage::DeviceKeys& keys,
                                      const QString& channel, std::optional<QString> osVer) {
  constexpr int kTries = 3;
  // Attempt 1 is followed by 2 s of waiting and attempt 2 by 4 s; a failure of attempt 3 reaches
  // the caller. Every attempt has its own client, closed before the wait.
  for (int attempt = 1;; ++attempt) {
    auto client = makeDeviceClient();
    std::exception_ptr failure;
    try {
      DeviceRegisterService reg(*client, store, keys);
      co_await reg.ensureDeviceToken(channel, osVer);
    } catch (...) {
      // Kept for later because co_await is not allowed inside a catch block, and the pause below
      // needs it.
      failure = std::current_exception();
    }
    client->close();
    if (!failure) co_return;
    P::warning("[splash] register attempt " + QString::number(attempt) + "/" + QString::number(kTries) +
               " failed: " + text::shortText(net::errorText(failure), 180));
    // Only refusals by the service are repeated here; a transport failure ends the loop on the
    // first attempt.
    if (isTransportFailure(failure) || attempt >= kTries) std::rethrow_exception(failure);
    co_await async::Clock::instance().sleep(attempt == 1 ? 2000 : 4000);
  }
}

// ---- handshake

QCoro::Task<void> HandshakeService::handshake() {
  const QByteArray serverKey = verifyKey();
  auto token = store_.deviceToken();
  if (!token || token->isEmpty()) {
    P::warning("[handshake] device_token missing, auto-registering...");
    auto client = makeDeviceClient();
    DeviceRegisterService reg(*client, store_, keys_);
    std::exception_ptr failure;
    try {
      // Stores the token through store_ and returns nothing, so the token is read again further
      // down.
      co_await reg.ensureDeviceToken(installedChannel());
    } catch (...) {
      failure = std::current_exception();
    }
    client->close();
    if (failure) std::rethrow_exception(failure);
  }
  const QString did = keys_.getOrCreateDeviceId();
  token = store_.deviceToken();
  if (!token || token->isEmpty()) throw std::runtime_error("[handshake] no device_token, register first");

  // A new key pair for every handshake, so the derived keys do not carry over from one session to
  // the next.
  const X25519Pair pair = x25519Generate();
  const QString clientPub = QString::fromLatin1(pair.pub.toBase64());
  // The time and the nonce go into the request and again into the signed text below; both places
  // must use these same values or the signature cannot match.
  const qint64 ts = QDateTime::currentSecsSinceEpoch();
  const QString nonce = QString::fromLatin1(net::AeadCipher::randBytes(16).toBase64());
  Json body = Json::object();
  body["device_id"] = s(did);
  body["device_token"] = s(*token);
  body["client_pub"] = s(clientPub);
  body["ts"] = ts;
  body["nonce"] = s(nonce);

  auto client = makeDeviceClient();
  P::info("[handshake] POST " + kPrefix + "/device/handshake did=" + text::shortId(did));
  std::optional<net::Reply> reply;
  std::exception_ptr failure;
  try {
    reply = co_await devicePost(*client, "/device/handshake", std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  client->close();
  if (failure) std::rethrow_exception(failure);

  const Json j = decode("handshake", *reply);
  if (codeOf(j) != 0) throw std::runtime_error(("handshake failed: " + msgOf(j)).toStdString());
  const Json data = j.contains("data") ? j.at("data") : Json();
  if (!data.is_object()) throw ApiEndpointException("handshake", "invalid-data");
  const QString sid = textMember(data, "session_id");
  const QString serverPub = textMember(data, "server_pub");
  const QString sig = textMember(data, "sig");
  auto exp = data.find("expire_at");
  if (sid.isEmpty() || serverPub.isEmpty() || sig.isEmpty() || exp == data.end() || !exp->is_number())
    throw ApiEndpointException("handshake", "invalid-data");
  qint64 expire = 0;
  // An unsigned value beyond the signed range is capped: 18446744073709551615 becomes
  // 9223372036854775807, where a plain conversion would give -1, an expiry long past.
  if (exp->is_number_integer()) {
    expire = exp->is_number_unsigned() && exp->get<quint64>() > quint64(std::numeric_limits<qint64>::max())
                 ? std::numeric_limits<qint64>::max()
                 : exp->get<qint64>();
  } else {
    const double d = exp->get<double>();
    // A value no qint64 holds is no expiry the signature could have covered.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw ApiEndpointException("handshake", "invalid-data");
    // The fraction is dropped, so 1700000000.9 is signed and stored as 1700000000. The limit above
    // lies just under 2^63, which keeps this cast defined.
    expire = qint64(d);
  }

  // Must match the server's text byte for byte: seven fields in this order, joined by "|", with
  // keys and nonce in their base64 form and times in decimal. Including the request's own key,
  // time and nonce ties the answer to this request, so an older signed answer does not verify.
  const QString signedText = did + "|" + clientPub + "|" + serverPub + "|" + sid + "|" +
                             QString::number(expire) + "|" + QString::number(ts) + "|" + nonce;
  auto sigBytes = QByteArray::fromBase64Encoding(sig.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!sigBytes || !ed25519Verify(serverKey, signedText.toUtf8(), *sigBytes))
    throw std::runtime_error("[handshake] Ed25519 signature verification failed");

  auto peer = QByteArray::fromBase64Encoding(serverPub.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!peer) throw std::runtime_error("[handshake] server_pub is not base64");
  // Computed only after the signature check, so a server key that was not vouched for never enters
  // the derivation.
  const QByteArray shared = x25519Shared(pair.priv, *peer);
  const QByteArray salt = did.toUtf8();
  // The device id as salt ties the keys to this device, and the labels separate them: "api" and
  // "sse" give two different keys from the same master.
  const QByteArray master = hkdfSha256(shared, salt, "master");
  const QByteArray apiKey = hkdfSha256(master, salt, "api");
  const QByteArray sseKey = hkdfSha256(master, salt, "sse");

  // The first write to the session. Every check and derivation lies above it, so a handshake that
  // fails leaves the previous values in place.
  store_.setSid(sid);
  store_.setExpireAt(expire);
  store_.setSessionKeyBytes(apiKey);
  store_.setSseKeyBytes(sseKey);
  P::info("[handshake] ok sid=" + sid.left(8) + "... expire=" + QString::number(expire));
}

// Handles the case where the service no longer accepts the stored device state. One retry at most:
// the second handshake() is outside any try block, so its failure goes to the caller.
QCoro::Task<void> HandshakeService::handshakeWithLocalRecovery() {
  std::exception_ptr failure;
  try {
    co_await handshake();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Being offline says nothing about the token, so it is kept.
  if (isTransportFailure(failure)) std::rethrow_exception(failure);
  // Rethrown only to look at its type: a key error goes on to the caller, as clearing device state
  // cannot cure it, and everything else falls through to the retry.
  try {
    std::rethrow_exception(failure);
  } catch (const VerifyKeyError&) {
    throw;
  } catch (...) {
  }
  P::warning("[handshake] failed, clear local device/session and retry once: " +
             text::shortText(net::errorText(failure), 180));
  // With the token gone, the second handshake() registers the device again before it asks for a
  // session.
  store_.clearDeviceTokenAndSession();
  co_await handshake();
}

// A session with 30 s or less to live counts as expired: at time 1000 an expiry of 1030 is refused
// and 1031 accepted. This keeps a request from starting on a session about to end. The stored key
// must also have its full 32 bytes.
bool HandshakeService::sessionValid() {
  const qint64 now = async::Clock::instance().nowSec();
  const auto sid = store_.sid();
  const auto exp = store_.expireAt();
  const auto key = store_.sessionKeyBytes();
  return sid && !sid->isEmpty() && exp && *exp > now + 30 && key && key->size() == 32;
}

QCoro::Task<void> HandshakeService::ensureSession() {
  if (sessionValid()) {
    // Also called on the fast path, so a launch report that failed earlier gets another chance
    // whenever a session is asked for.
    LaunchReportService::reportOnce(store_, keys_);
    co_return;
  }
  co_await pending_.run([this]() -> QCoro::Task<void> {
    co_await handshakeWithLocalRecovery();
    LaunchReportService::reportOnce(store_, keys_);
  });
}

QCoro::Task<void> HandshakeService::refreshSession() {
  co_await pending_.run([this]() -> QCoro::Task<void> {
    // Drops the session even if it still looks valid, since the caller wants a new one. If the
    // handshake then fails, none is left and the next ensureSession() starts over.
    store_.clearSession();
    co_await handshakeWithLocalRecovery();
    LaunchReportService::reportOnce(store_, keys_);
  });
}

// ---- launch report

namespace {
// Shared by the whole process. done is set only after an accepted report; inFlight covers the time
// between sending and the answer.
struct LaunchState {
  bool done = false;
  bool inFlight = false;
};
LaunchState& launch() {
  static LaunchState st;
  return st;
}

QCoro::Task<void> sendLaunch(storage::SessionStore& store, storage::DeviceKeys& keys) {
  const auto token = store.deviceToken();
  if (!token || token->isEmpty()) throw std::logic_error("device token unavailable");
  const QString id = keys.getOrCreateDeviceId();
  Json body = Json::object();
  body["launch_id"] = s(LaunchReportService::launchId());
  body["device_id"] = s(id);
  body["device_token"] = s(*token);
  body["channel"] = s(installedChannel());
  auto client = makeDeviceClient();
  std::optional<net::Reply> reply;
  std::exception_ptr failure;
  try {
    reply = co_await devicePost(*client, "/device/launch", std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  client->close();
  if (failure) std::rethrow_exception(failure);
  // Status 200, an object and code 0 are all required; anything else throws, so the report is not
  // marked as done.
  if (reply->status != 200 || !reply->body.is_object() || codeOf(reply->body) != 0)
    throw std::logic_error(("launch report rejected: " + QString::number(reply->status)).toStdString());
}
}  // namespace

// 16 random bytes as 32 hex digits, made on first use and fixed until the process ends, so a
// repeated report carries the same id as the failed one.
const QString& LaunchReportService::launchId() {
  static const QString id = QString::fromLatin1(net::AeadCipher::randBytes(16).toHex());
  return id;
}

bool LaunchReportService::reportDone() { return launch().done; }
bool LaunchReportService::reportInFlight() { return launch().inFlight; }
void LaunchReportService::resetForTests() { launch() = LaunchState(); }

void LaunchReportService::reportOnce(storage::SessionStore& store, storage::DeviceKeys& keys) {
  LaunchState& st = launch();
  if (st.done || st.inFlight) return;
  // Set before the coroutine starts, because it runs at once and may even finish before this
  // function continues.
  st.inFlight = true;
  // Runs detached: the task is dropped, the caller does not wait, and a failure ends up only in
  // the log. The lambda captures nothing and takes its arguments as references, so store and keys
  // must outlive the report.
  [](storage::SessionStore& store, storage::DeviceKeys& keys) -> QCoro::Task<void> {
    std::exception_ptr failure;
    try {
      co_await sendLaunch(store, keys);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      P::warning("[launch] report failed: " + net::errorText(failure));
    else
      launch().done = true;
    // Reached after success and failure alike; after a failure done is still false, so the next
    // call sends again.
    launch().inFlight = false;
  }(store, keys);
}

}  // namespace handshake
