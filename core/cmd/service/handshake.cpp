/*
 * Builds the opening request of a tunnel connection, has the transport send it and turns the
 * answer into an error value. RunHandshake drives the rest: it reads the clock, gets headers and
 * proof from BuildHandshakeHeaders and passes them to the attempt callback. A 428 answer makes it
 * read the server's time through ParseHttpDate and try once more. The clock offset belongs to the
 * caller, so a correction carries over to its next connection.
 */
#include "cmd/service/handshake.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "pkg/elog/elog.h"

namespace service {

// The static is built on the first call, in a thread-safe way, and lives until the program ends,
// so callers may keep the reference.
const errs::Error& ErrReconnectIPNotExist() {
  static const errs::Error e("reconnect ip is not exist", kReconnectIPNotExist);
  return e;
}
const errs::Error& ErrLoginVerifyFail() {
  static const errs::Error e("login verify fail", kLoginVerifyFail);
  return e;
}
const errs::Error& ErrSystemClockIncorrect() {
  static const errs::Error e("system clock incorrect", kSystemClockIncorrect);
  return e;
}
const errs::Error& ErrNetworkError() {
  static const errs::Error e("network error", kNetworkError);
  return e;
}
const errs::Error& ErrMaxConnections() {
  static const errs::Error e("exceeding the maximum number of connections");
  return e;
}
const errs::Error& ErrServerUnknown() {
  static const errs::Error e("server unknown error");
  return e;
}

// Meant for failed answers: a 200 passed in here falls to the default and becomes
// ErrServerUnknown.
errs::Error classifyHandshakeStatus(int status) {
  switch (status) {
    case 400: return ErrReconnectIPNotExist();
    case 403: return ErrLoginVerifyFail();
    case 428: return ErrSystemClockIncorrect();
    case 502:
    case 504: return ErrNetworkError();
    case 503: return ErrMaxConnections();
    default: return ErrServerUnknown();
  }
}

namespace {

// Digests a followed by the key and returns 32 lower-case hex digits. An absent key and an empty
// one add nothing, so they give the same result.
std::string Md5Hex(std::string_view a, const std::optional<encry::Bytes>& key) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char d[16];
  unsigned int n = 0;
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (key && !key->empty()) EVP_DigestUpdate(ctx, key->data(), key->size());
  EVP_DigestFinal_ex(ctx, d, &n);
  EVP_MD_CTX_free(ctx);
  static const char* hx = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) {
    s += hx[c >> 4];
    s += hx[c & 15];
  }
  return s;
}

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The match is case-sensitive. An unknown name gives -1, which Civil turns into no value.
int MonthIndex(const char* m) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(m, kMonths[i]) == 0) return i;
  return -1;
}

bool DayName(std::string_view d, bool full) {
  static const char* kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* kLong[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i)
    if (d == (full ? kLong[i] : kShort[i])) return true;
  return false;
}

// Days from 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so the leap day falls at its end; January and February belong
  // to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For 1994-11-06, November is month 8 from March: (153 * 8 + 2) / 5 = 245 days precede it, and
  // the 6th makes doy 250.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // With era 4 and yoe 394 the same date has doe 144155, so the result is 584388 + 144155 - 719468
  // = 9075 days.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<int64_t> Civil(int y, int mon, int d, int h, int mi, int s) {
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // mon is zero-based and must be tested before it indexes kDays. February passes with 29 days
  // here; the leap-year test below settles that case.
  if (mon < 0 || d < 1 || d > kDays[mon] || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
    return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mon == 1 && d == 29 && !leap) return std::nullopt;
  return DaysFromCivil(y, static_cast<unsigned>(mon + 1), static_cast<unsigned>(d)) * 86400 + h * 3600 +
         mi * 60 + s;
}

}  // namespace

// Each form must match the whole text: %n stores the number of characters consumed without
// counting as a conversion, so comparing used with the length rejects trailing text. A form that
// fails, even on an impossible date, falls through to the next.
std::optional<int64_t> ParseHttpDate(std::string_view text) {
  std::string t(text);
  char wd[16] = {}, mon[4] = {}, zone[8] = {};
  int d = 0, y = 0, h = 0, mi = 0, s = 0, used = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (t.size() == 29 &&
      std::sscanf(t.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3s%n", wd, &d, mon, &y, &h, &mi, &s,
                  zone, &used) == 8 &&
      used == 29 && DayName(wd, false) && std::strcmp(zone, "GMT") == 0) {
    if (auto v = Civil(y, MonthIndex(mon), d, h, mi, s)) return v;
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  used = 0;
  if (std::sscanf(t.c_str(), "%10[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %5[A-Z]%n", wd, &d, mon, &y, &h,
                  &mi, &s, zone, &used) == 8 &&
      used == static_cast<int>(t.size()) && DayName(wd, true)) {
    // Two-digit years 00 to 68 become 2000 to 2068, and 69 to 99 become 1969 to 1999, so 94 is
    // 1994.
    y += y < 69 ? 2000 : 1900;
    if (auto v = Civil(y, MonthIndex(mon), d, h, mi, s)) return v;
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  used = 0;
  // t[8] is the first column of the day, which this form pads with a space, so a zero-padded "06"
  // is refused.
  if (t.size() == 24 &&
      std::sscanf(t.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wd, mon, &d, &h, &mi, &s, &y,
                  &used) == 7 &&
      used == 24 && DayName(wd, false) && (t[8] == ' ' || t[8] == '1' || t[8] == '2' || t[8] == '3')) {
    if (auto v = Civil(y, MonthIndex(mon), d, h, mi, s)) return v;
  }
  return std::nullopt;
}

// The fields are joined without separators, so their order is part of the proof. A non-empty user
// selects user and password over the token, the same choice BuildHandshakeHeaders makes for the
// headers.
std::string HandshakeProof(std::string_view timestamp, const HandshakeRequest& r,
                           const std::optional<encry::Bytes>& key) {
  std::string s(timestamp);
  s += r.deviceId;
  s += r.version;
  if (!r.user.empty()) {
    s += r.user;
    s += r.pwd;
  } else {
    s += r.token;
  }
  std::string a = Md5Hex(s, key);
  std::string b = Md5Hex(a, key);
  unsigned char out[64];
  // The 32 hex digits encode to 44 characters; EVP_EncodeBlock also writes a terminating zero,
  // which n leaves out.
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

HeaderSet BuildHandshakeHeaders(const HandshakeRequest& r, int64_t timestamp, char digit,
                                const std::optional<encry::Bytes>& key) {
  HeaderSet h = r.headers;
  std::string ts = std::to_string(timestamp);
  h["Timestamp"] = ts;
  h["X-Device-ID"] = r.deviceId;
  h["X-Device-Type"] = "Windows";
  h["VersionNum"] = r.version;
  h["X-Compress"] = "2";
  h["X-Clock-Sync"] = "1";
  if (!r.user.empty()) {
    h["User"] = r.user;
    // r.headers may already hold the other identity header; erasing it leaves the request with one
    // identity, the one the proof covers.
    h.erase("Token");
  } else {
    h["Token"] = r.token;
    h.erase("User");
  }
  // The proof takes the same ts text that went into the Timestamp header, so the two cannot
  // differ.
  h["Authorization"] = std::string("Bearer ") + digit + HandshakeProof(ts, r, key);
  return h;
}

errs::Error RunHandshake(const HandshakeRequest& r, const encry::Gob& gob, std::atomic<int64_t>& clockOffset,
                         const HandshakeOptions& opt,
                         const std::function<HandshakeAttempt(const HeaderSet&)>& attempt) {
  auto now = opt.now ? opt.now : SystemNow;
  int64_t local = now();
  HandshakeAttempt a =
      attempt(BuildHandshakeHeaders(r, local + clockOffset.load(), opt.digit, gob.GetsharedKey()));
  if (!a.ok && a.status == 428) {
    std::optional<int64_t> server = a.date ? ParseHttpDate(*a.date) : std::nullopt;
    if (!server) {
      elog::Error("clock sync failed: invalid server Date header");
      return ErrSystemClockIncorrect();
    }
    // The offset is measured from the clock reading taken before the first attempt. With local
    // 1000 and a server date of 1090 it becomes 90, and a later handshake at local 2000 sends
    // 2090. It stays stored even if the retry fails.
    clockOffset.store(*server - local);
    elog::Info(opt.retryLogLine);
    // This is the last attempt: a second 428 goes to the mapping below and ends as
    // ErrSystemClockIncorrect.
    a = attempt(BuildHandshakeHeaders(r, *server, opt.digit, gob.GetsharedKey()));
  }
  if (a.ok) return {};
  if (a.status != 0) {
    if (opt.logStatus) elog::Info("handshake status ", a.status);
    return classifyHandshakeStatus(a.status);
  }
  elog::Error(opt.failLogPrefix, a.cause.Text());
  return ErrNetworkError();
}

}  // namespace service
