/*
 * Prepares outgoing service requests, opens encrypted replies and answers an expired session with
 * one re-send. The request stages write into the same RequestOptions: a start time, the X-SID and
 * X-DID headers, then the envelope, which reads both headers back and so has to run after the
 * stages that set them. Extra values carry state between stages and into a re-send: enc turns
 * encryption on, __orig_data__ keeps the plain body and __retried__ limits recovery to one round.
 * Session id and key come from the shared store, so the handshake has to be complete before a
 * request is encrypted.
 */
#include "app/core/net/Interceptors.h"

#include <QDateTime>
#include <QRegularExpression>
#include <chrono>

#include "app/config/Conf.h"
#include "app/utils/log/P.h"

namespace net {

namespace {
// The order matters: callers pick a prefix of this list by count, 5 for name lookup and 9 for the
// whole. A new lookup phrase belongs among the first five, and both counts must then grow. Entries
// stay lower case because the searched text is lowered first.
const char* const kPhrases[] = {"failed host lookup",
                                "nodename nor servname",
                                "no address associated",
                                "temporary failure in name resolution",
                                "name or service not known",
                                "connection reset",
                                "connection refused",
                                "network is unreachable",
                                "software caused connection abort"};

bool containsPhrase(const QString& text, int count) {
  const QString t = text.toLower();
  for (int i = 0; i < count; ++i)
    if (t.contains(QLatin1String(kPhrases[i]))) return true;
  return false;
}

// Wall-clock microseconds, the source of both ts and rid in the envelope.
qint64 epochUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A failure of a request stage as the transport reports it: a transport
// error keeps its kind and reply, anything else becomes kind unknown.
TransportError wrapStageFailure(std::exception_ptr ep) {
  // Rethrowing is the way to learn the type behind an exception_ptr. Kind, reply and the socket
  // and TLS marks survive, so later code can still tell a network failure from a local one.
  try {
    std::rethrow_exception(ep);
  } catch (const TransportError& t) {
    TransportError e(t.kind, t.message, t.inner.isEmpty() ? QString() : t.inner);
    e.reply = t.reply;
    e.innerSocket = t.innerSocket;
    e.innerTls = t.innerTls;
    return e;
  } catch (...) {
    return TransportError(ErrorKind::unknown, "request preparation failed", errorText(ep));
  }
}
}  // namespace

QString safeEndpoint(const QString& path) {
  static const QRegularExpression version(R"(^/cli/v\d+/)");
  QString p = path;
  p.replace(version, "/cli/*/");
  return p;
}

// The first two names must end the path, but "/heart/" matches anywhere in it.
bool isNoisyEndpoint(const QString& path) {
  const QString p = safeEndpoint(path);
  return p.endsWith("/events/poll") || p.endsWith("/heartbeat") || p.contains("/heart/");
}

bool looksLikeDnsText(const QString& text) { return containsPhrase(text, 5); }
bool hasNetworkPhrase(const QString& text) { return containsPhrase(text, 9); }

// An empty user sid or channel adds no header, and a value already on the request is then left in
// place.
void setClientHeaders(RequestOptions& req) {
  req.setHeader("X-CLIENT", "2");
  req.setHeader("X-V", Conf::APP_VERSION.toUtf8());
  const auto userSid = storage::UserSessionStore::getUserSid();
  if (userSid && !userSid->isEmpty()) req.setHeader("X-USER-SID", userSid->toUtf8());
  const QString channel = installedChannel();
  if (!channel.isEmpty()) req.setHeader("X-Channel", channel.toUtf8());
  req.setHeader("X-Build-ID", Conf::APP_BUILD_ID.toUtf8());
}

// ---- timing

QCoro::Task<void> TimingStage::onRequest(RequestOptions& req) {
  // Kept in the extra values because onError gets the same request as const. A re-send passes
  // through here again, so its duration counts from its own start.
  req.extra["_netStartMs"] = QDateTime::currentMSecsSinceEpoch();
  co_return;
}

QCoro::Task<std::optional<Reply>> TimingStage::onError(const RequestOptions& req, const TransportError& e) {
  if (!isNoisyEndpoint(req.path)) {
    // Stays -1 in the log line when no start time was stored, for example when the request never
    // went through onRequest.
    qint64 duration = -1;
    auto it = req.extra.find("_netStartMs");
    if (it != req.extra.end() && it->is_number_integer())
      duration = QDateTime::currentMSecsSinceEpoch() - it->get<qint64>();
    P::warning("[HTTP] " + QString(e.reply ? "http_error" : "network_error") +
               " method=" + QString::fromLatin1(req.method) + " endpoint=" + safeEndpoint(req.path) +
               " status=" + (e.reply ? QString::number(e.reply->status) : QString("-")) +
               " type=" + kindName(e.kind) + " dns=" + (looksLikeDnsText(e.text()) ? "true" : "false") +
               " durationMs=" + QString::number(duration) + " msg=" + shortText(e.text()));
  }
  // This stage only logs; the error goes on to the next stage.
  co_return std::nullopt;
}

// ---- session

QCoro::Task<void> SessionInterceptor::onRequest(RequestOptions& req) {
  if (!req.extraFlag("enc")) co_return;
  std::exception_ptr failure;
  try {
    const QString did = keys_.getOrCreateDeviceId();
    // The sid is read only after this wait, since the handshake may store a new one.
    co_await hs_.ensureSession();
    const auto sid = store_.sid();
    if (!sid || sid->isEmpty()) throw std::runtime_error("missing sid after ensureSession");
    req.setHeader("X-SID", sid->toUtf8());
    req.setHeader("X-DID", did.toUtf8());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    TransportError e = wrapStageFailure(failure);
    // Replaces the inner text with that of the whole failure, so a transport error's own message
    // is not lost behind the wrapping.
    e.inner = errorText(failure);
    throw e;
  }
}

// ---- auth

QCoro::Task<void> AuthInterceptor::onRequest(RequestOptions& req) {
  std::exception_ptr failure;
  try {
    const QString did = keys_.getOrCreateDeviceId();
    // Requests without enc do not wait for a handshake. They carry X-SID only if the store already
    // has one, and a missing sid is no failure here.
    if (req.extraFlag("enc")) co_await hs_.ensureSession();
    const auto sid = store_.sid();
    req.setHeader("X-CLIENT", "2");
    req.setHeader("X-V", Conf::APP_VERSION.toUtf8());
    req.setHeader("X-DID", did.toUtf8());
    if (sid && !sid->isEmpty()) req.setHeader("X-SID", sid->toUtf8());
    const QString channel = installedChannel();
    if (!channel.isEmpty()) req.setHeader("X-Channel", channel.toUtf8());
    req.setHeader("X-Build-ID", Conf::APP_BUILD_ID.toUtf8());
    const auto userSid = storage::UserSessionStore::getUserSid();
    if (userSid && !userSid->isEmpty()) req.setHeader("X-USER-SID", userSid->toUtf8());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    P::error("[AuthInterceptor] prepare request failed: " + errorText(failure));
    TransportError e = wrapStageFailure(failure);
    e.inner = errorText(failure);
    throw e;
  }
}

std::optional<qint64> AuthInterceptor::responseCode(const Json& body) { return replyCode(body); }

// Accepts only a 401, and then either no readable code or one of the listed ones. A 401 with code
// 10007 refreshes, a 401 with code 1 does not, and a 200 with code 10007 does not either.
bool AuthInterceptor::shouldRefreshSession(const TransportError& e) {
  if (!e.reply || e.reply->status != 401) return false;
  const auto code = responseCode(e.reply->body);
  if (!code) return true;
  switch (*code) {
    case 10002:
    case 10007:
    case 10010:
    case 10011:
    case 10012:
    case 50002: return true;
    default: return false;
  }
}

// Requests that fail together wait for one refresh through refresh_ instead of each replacing the
// session in turn.
QCoro::Task<void> AuthInterceptor::ensureSessionOnce() {
  HandshakeService* hs = &hs_;
  co_await refresh_.run([hs]() -> QCoro::Task<void> { co_await hs->refreshSession(); });
}

// While a refresh is running the answer is false, so the caller joins it. Otherwise, a request
// sent under "a" with "b" now in the store gives true and goes straight to the re-send; an empty
// id on either side gives false and leads to a refresh.
bool AuthInterceptor::sessionReplacedSince(const RequestOptions& req) const {
  if (refresh_.running()) return false;
  const QByteArray sent = req.header("X-SID");
  const auto current = store_.sid();
  return !sent.isEmpty() && current && !current->isEmpty() && current->toUtf8() != sent;
}

QCoro::Task<std::optional<Reply>> AuthInterceptor::onError(const RequestOptions& req,
                                                           const TransportError& e) {
  if (!shouldRefreshSession(e) || req.extraFlag("__retried__")) co_return std::nullopt;
  std::exception_ptr failure;
  std::optional<Reply> answer;
  try {
    // A 401 that arrives after the shared refresh has already replaced the
    // session the request was sent under only needs the re-send: refreshing
    // again would drop the new session under the re-sends still in flight.
    if (!sessionReplacedSince(req)) co_await ensureSessionOnce();
    RequestOptions copy = req;  // same base URL, headers, body, time-outs and extras
    // The nested send comes back to this stage if it fails too; the flag makes it pass that error
    // on instead of looping.
    copy.extra["__retried__"] = true;
    // Runs the whole chain again, so the session headers and the envelope are made anew for the
    // current session.
    answer = co_await client_.send(std::move(copy));
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached by a failed refresh and by a failed re-send alike. The caller then sees the original
  // 401, not the second error.
  if (failure) {
    P::error("[net] refresh session failed: " + errorText(failure));
    co_return std::nullopt;
  }
  co_return answer;
}

// ---- envelope

QCoro::Task<void> CryptoInterceptor::onRequest(RequestOptions& req) {
  if (!req.extraFlag("enc")) {
    P::debug("[CryptoInterceptor] Skip encryption (enc=false) for " + req.path);
    co_return;
  }
  encryptRequest(req);
}

void CryptoInterceptor::encryptRequest(RequestOptions& req) {
  try {
    setClientHeaders(req);
    const QString sid = QString::fromUtf8(req.header("X-SID"));
    const QString did = QString::fromUtf8(req.header("X-DID"));
    // In the message true means the value is missing: no sid but a did gives "sid=true,
    // did=false".
    if (sid.isEmpty() || did.isEmpty()) {
      const QString msg = QString("❌ [CryptoInterceptor] missing X-SID or X-DID (sid=") +
                          (sid.isEmpty() ? "true" : "false") + ", did=" + (did.isEmpty() ? "true" : "false") +
                          ")";
      P::error(msg);
      throw std::runtime_error(msg.toStdString());
    }
    const auto key = store_.sessionKeyBytes();
    if (!key || key->size() != 32) {
      const QString msg = "❌ [CryptoInterceptor] Session key missing or invalid (len=" +
                          QString::number(key ? key->size() : 0) +
                          "). Session handshake may not have completed. Please ensure "
                          "HandshakeService.ensureSession() is called before encrypted requests.";
      P::error(msg);
      throw std::runtime_error(msg.toStdString());
    }
    Json plain;
    // On a re-send the body is already the old envelope. Taking the stored plain data avoids
    // encrypting that envelope a second time.
    auto orig = req.extra.find("__orig_data__");
    const bool hadOrig = orig != req.extra.end();
    plain = hadOrig ? *orig : (req.body ? *req.body : Json());
    // The plain text is made an object: no body or null becomes {}, and [1,2] becomes
    // {"data":[1,2]}. It is stored after this step, so a re-send encrypts the same content.
    if (!plain.is_object()) plain = plain.is_null() ? Json::object() : Json{{"data", plain}};
    if (!hadOrig) req.extra["__orig_data__"] = plain;

    // A clock at 1700000000123456 microseconds gives ts 1700000000; rid keeps the full
    // microseconds of a second reading.
    const qint64 ts = epochUs() / 1000000;
    const QString rid = "r_" + QString::number(epochUs());
    const QByteArray nonce = AeadCipher::randBytes(12);
    // did, ts and rid are authenticated but not encrypted. The envelope must carry exactly these
    // values, or the receiver cannot rebuild the associated data. The nonce is drawn anew for each
    // message because it must not repeat under one key.
    const QString ct = cipher_.encrypt(AeadCipher::aad(did, ts, rid), *key, nonce, plain);
    Json env = Json::object();
    env["did"] = did.toStdString();
    env["ts"] = ts;
    env["rid"] = rid.toStdString();
    env["nonce"] = nonce.toBase64().toStdString();
    env["cipher"] = ct.toStdString();
    req.body = std::move(env);
  } catch (const std::exception& e) {
    P::error(QString("[CryptoInterceptor] ❌ Encryption failed: ") + e.what());
    P::error("[CryptoInterceptor] StackTrace: <unavailable>");
    throw TransportError(ErrorKind::unknown, "envelope failed", QString::fromUtf8(e.what()));
  }
}

QCoro::Task<void> CryptoInterceptor::onResponse(const RequestOptions& req, Reply& reply) {
  if (!req.extraFlag("enc")) co_return;
  decryptReply(req, reply);
}

// A reply without an object in data, or without cipher and nonce there, is left unchanged, so
// plain replies to encrypted requests still reach the caller.
void CryptoInterceptor::decryptReply(const RequestOptions& req, Reply& reply) {
  try {
    if (!reply.body.is_object()) {
      P::warning("[CryptoInterceptor] Response body is not a Map, skip decryption");
      return;
    }
    const Json code = reply.body.contains("code") ? reply.body["code"] : Json();
    const Json msg = reply.body.contains("msg") ? reply.body["msg"] : Json();
    const Json data = reply.body.contains("data") ? reply.body["data"] : Json();
    if (!data.is_object()) {
      P::warning("[CryptoInterceptor] Response data is not a Map, skip decryption");
      return;
    }
    if (!data.contains("cipher") || !data.contains("nonce")) {
      P::debug("[CryptoInterceptor] Response not encrypted (missing cipher/nonce), skip decryption");
      return;
    }
    P::debug("[CryptoInterceptor] Decrypting response for " + req.path);
    const QString did =
        data.contains("did") ? QString::fromStdString(data.at("did").get<std::string>()) : QString();
    // Absent fields count as 0 or empty text in the associated data. A field of the wrong type
    // throws and ends as "decryption failed".
    qint64 ts = 0;
    if (data.contains("ts")) {
      if (!data.at("ts").is_number_integer()) throw std::runtime_error("ts is not an integer");
      ts = data.at("ts").get<qint64>();
    }
    const QString rid =
        data.contains("rid") ? QString::fromStdString(data.at("rid").get<std::string>()) : QString();
    // Strict decoding: by default Qt skips invalid characters and would return a different nonce
    // without an error.
    auto nonce =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(data.at("nonce").get<std::string>()),
                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!nonce) throw std::runtime_error("bad nonce base64");
    const auto key = store_.sessionKeyBytes();
    if (!key || key->size() != 32) {
      P::error("❌ [CryptoInterceptor] Session key missing during decryption");
      throw std::runtime_error("❌ [CryptoInterceptor] Session key missing during decryption");
    }
    Json value = cipher_.decrypt(AeadCipher::aad(did, ts, rid),
                                 QString::fromStdString(data.at("cipher").get<std::string>()), *key, *nonce);
    // The body is rebuilt from three members, so other top-level members are dropped and an absent
    // code or msg becomes null. raw keeps the received bytes.
    Json body = Json::object();
    body["code"] = code;
    body["msg"] = msg;
    body["data"] = std::move(value);
    reply.body = std::move(body);
    P::debug("[CryptoInterceptor] Decrypted: code=" + QString::fromStdString(code.dump()) +
             ", msg=" + QString::fromStdString(msg.is_string() ? msg.get<std::string>() : msg.dump()));
  } catch (const std::exception& e) {
    P::error(QString("[CryptoInterceptor] ❌ Decryption failed: ") + e.what());
    P::error("[CryptoInterceptor] StackTrace: <unavailable>");
    throw TransportError(ErrorKind::unknown, "decryption failed", QString::fromUtf8(e.what()));
  }
}

}  // namespace net
