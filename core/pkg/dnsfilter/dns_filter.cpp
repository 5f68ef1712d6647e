/*
 * Decodes DNS queries out of IPv4 UDP packets and builds the answer packet itself when a name has
 * a custom address or is blocked. The rules live in tables that are not changed once published: a
 * writer copies the current ones, extends the copy and swaps the pointer, while a query works on
 * the snapshot it took. Custom hosts are read during construction, and block lists follow one by
 * one on a loader thread, so early queries may see only some of the rules. Names are lower-cased
 * on both sides before they are compared.
 */
#include "pkg/dnsfilter/dns_filter.h"

#include <arpa/inet.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <thread>

#include "pkg/ipv4/ipv4.h"
#include "pkg/lifecycle/panic_handler.h"

#include "base/settings.h"
#include "base/strs.h"

namespace utils {

namespace {

// A longer line ends the reading of its list; the rules before it are kept.
constexpr size_t kMaxLine = 64 * 1024;
// Seconds a client may cache an answer, and so roughly how long a changed rule can go unnoticed.
constexpr uint32_t kTtl = 60;

using strs::Lower;

std::string_view Trim(std::string_view s) { return strs::TrimView(s); }

// The pieces are views into s and must not outlive it. A run of white space counts as one
// separator, so no piece is empty.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) i++;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

std::string_view StripDot(std::string_view n) {
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  return n;
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

// Reads a possibly compressed name at off; on success off moves past it.
bool ReadName(std::span<const uint8_t> m, size_t& off, DnsQuestion* q) {
  // pos follows the name wherever its pointers lead, while off is the caller's place in the
  // message and moves only once.
  size_t pos = off;
  bool jumped = false;
  int hops = 0;
  size_t total = 0;
  std::string text;
  std::vector<uint8_t> wire;
  for (;;) {
    if (pos >= m.size()) return false;
    uint8_t len = m[pos];
    if ((len & 0xc0) == 0xc0) {
      // A pointer can lead back to itself; the hop count ends such a loop.
      if (pos + 1 >= m.size() || ++hops > 16) return false;
      // The low 14 bits are an offset from the start of the message: c0 0c points to byte 12,
      // right behind the header.
      size_t target = ((len & 0x3f) << 8) | m[pos + 1];
      // In the message the name ends behind its first pointer; later jumps must not move off
      // again.
      if (!jumped) off = pos + 2;
      jumped = true;
      if (target >= m.size()) return false;
      pos = target;
      continue;
    }
    if (len & 0xc0) return false;  // reserved label types
    if (len == 0) {
      if (!jumped) off = pos + 1;
      wire.push_back(0);
      if (text.empty()) text.push_back('.');
      break;
    }
    if (pos + 1 + len > m.size()) return false;
    total += len + 1;
    if (total > 255) return false;
    wire.push_back(len);
    wire.insert(wire.end(), m.begin() + pos + 1, m.begin() + pos + 1 + len);
    text.append(reinterpret_cast<const char*>(m.data() + pos + 1), len);
    text.push_back('.');
    pos += 1 + len;
  }
  // Records are only skipped, so their callers pass null: the name is still checked but not handed
  // out.
  if (q) {
    q->name = std::move(text);
    q->wire = std::move(wire);
  }
  return true;
}

}  // namespace

errs::Result<DnsQuery> DecodeDnsQuery(std::span<const uint8_t> m) {
  // The fixed header takes 12 bytes, and the reads below rely on it being there.
  if (m.size() < 12) return errs::Error("dns: message too short");
  DnsQuery q;
  q.id = Be16(m.data());
  q.flags = Be16(m.data() + 2);
  uint16_t qd = Be16(m.data() + 4), an = Be16(m.data() + 6), ns = Be16(m.data() + 8),
           ar = Be16(m.data() + 10);
  size_t off = 12;
  for (uint16_t i = 0; i < qd; i++) {
    DnsQuestion one;
    if (!ReadName(m, off, &one) || off + 4 > m.size()) return errs::Error("dns: bad question");
    one.qtype = Be16(m.data() + off);
    one.qclass = Be16(m.data() + off + 2);
    off += 4;
    q.questions.push_back(std::move(one));
  }
  // Added in 32 bits, because three 16-bit counts can reach 196605.
  uint32_t rrs = uint32_t(an) + ns + ar;
  for (uint32_t i = 0; i < rrs; i++) {
    if (!ReadName(m, off, nullptr) || off + 10 > m.size()) return errs::Error("dns: bad record");
    // The length follows the type (2 bytes), class (2) and TTL (4), hence offset 8 of the 10 fixed
    // bytes.
    size_t rdlen = Be16(m.data() + off + 8);
    off += 10;
    if (off + rdlen > m.size()) return errs::Error("dns: bad record data");
    off += rdlen;
  }
  return q;
}

DnsHandle::~DnsHandle() = default;

std::shared_ptr<DnsHandle> DnsHandle::NewDnsHanld(const std::vector<std::string>& hostLines,
                                                  const std::vector<std::string>& urls,
                                                  BlockListLimits limits) {
  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<DnsHandle> h(new DnsHandle());
  h->dnsRule_ = hostLines;
  h->adblockURLs_ = urls;
  h->ParseRules(hostLines);
  // Defaults are filled in before the loader starts, as it captures its own copy of the limits.
  if (limits.timeout.count() <= 0)
    limits.timeout = std::chrono::milliseconds(settings::GetInt(settings::kBlockListTimeoutMs, 20000));
  if (limits.maxBytes == 0)
    limits.maxBytes = static_cast<size_t>(settings::GetInt(settings::kBlockListMaxBytes, 32 * 1024 * 1024));
  if (std::all_of(urls.begin(), urls.end(), [](const std::string& u) { return Trim(u).empty(); })) {
    // Set without loadMu_: no other thread knows this object yet.
    h->loaded_ = true;  // nothing to load: no thread
    return h;
  }
  // The loader holds no reference: the filter's last owner stops the
  // download and joins it, so dropping a pump never waits for one.
  h->loader_ = std::jthread([raw = h.get(), limits](std::stop_token stop) {
    utils::RunGuarded([&] { raw->LoadBlockedDomainsFromURLs(limits, stop); });
  });
  return h;
}

// The lock covers just the copying of the pointer. The caller's copy keeps those tables alive
// however many swaps follow.
std::shared_ptr<const DnsHandle::Tables> DnsHandle::Snapshot() const {
  std::lock_guard lk(mu_);
  return tables_;
}

void DnsHandle::Swap(std::shared_ptr<const Tables> t) {
  std::lock_guard lk(mu_);
  tables_ = std::move(t);
}

void DnsHandle::ParseRules(const std::vector<std::string>& lines) {
  // Held from the snapshot to the swap. Two writers starting from the same tables would otherwise
  // lose the rules of whichever swapped first.
  std::lock_guard w(writeMu_);
  auto next = std::make_shared<Tables>(*Snapshot());
  for (const auto& line : lines) {
    auto f = Fields(line);
    if (f.size() < 2) continue;
    std::string addr(f[0]);
    std::string_view names = f[1];
    size_t b = 0;
    // Empty names are skipped, so "a.example,,b.example" gives two entries. Names must be joined
    // without spaces, since only the second field is read; a name given again takes the newer
    // address.
    while (b <= names.size()) {
      size_t e = names.find(',', b);
      if (e == std::string_view::npos) e = names.size();
      auto n = names.substr(b, e - b);
      if (!n.empty()) next->customHosts[Lower(n)] = addr;
      b = e + 1;
    }
  }
  Swap(std::move(next));
}

// Matches anywhere in the name and without regard to case, so /ads/ also hits "loads.example".
// Error logging is off because expressions that do not compile are simply ignored.
struct DnsHandle::RegexSet {
  RegexSet() : set(Options(), RE2::UNANCHORED) {}
  static RE2::Options Options() {
    RE2::Options opt;
    opt.set_log_errors(false);
    opt.set_case_sensitive(false);
    opt.set_max_mem(kMaxExpressionMemory);
    return opt;
  }
  RE2::Set set;
};

// Writes straight into t, which must be a private copy: after a refusal it may already hold part
// of the list, and the caller has to discard it.
errs::Error DnsHandle::ParseInto(std::string_view body, Tables& t, bool* refused) {
  *refused = false;
  std::vector<std::string_view> expressions;
  // Starts from what earlier lists contributed, so the bounds hold for the whole filter and not
  // per list.
  size_t rules = t.blockedRegexRules.size(), bytes = t.regexBytes;
  size_t pos = 0;
  errs::Error err;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    size_t end = nl == std::string_view::npos ? body.size() : nl;
    if (end - pos > kMaxLine) {
      err = errs::Error("failed to parse domain list: token too long");
      break;
    }
    std::string_view line = Trim(body.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.size() > 3 && line.starts_with("||") && line.ends_with("^")) {
      // "||ads.example^" has 14 characters; dropping two in front and one behind leaves the 11 of
      // "ads.example". This form is tested first, and the length test keeps an empty name out.
      t.blockedWildcard.insert(Lower(line.substr(2, line.size() - 3)));
    } else if (line.size() >= 2 && line.front() == '|' && line.back() == '|') {
      t.blockedExact.insert(Lower(line.substr(1, line.size() - 2)));
    } else if (line.size() >= 2 && line.front() == '/' && line.back() == '/') {
      // Counted before anything is compiled, so an oversized list costs
      // one read of its text.
      std::string_view re = line.substr(1, line.size() - 2);
      if (++rules > kMaxExpressionRules) {
        *refused = true;
        return errs::Error("block list refused: more than " + std::to_string(kMaxExpressionRules) +
                           " expression rules");
      }
      bytes += re.size();
      if (bytes > kMaxExpressionBytes) {
        *refused = true;
        return errs::Error("block list refused: expression rules longer than " +
                           std::to_string(kMaxExpressionBytes) + " bytes together");
      }
      expressions.push_back(re);
    } else {
      auto f = Fields(line);
      // A line in hosts-file style, address first. Its name is answered with that address, through
      // the same table as the custom hosts.
      if (f.size() == 2) t.customHosts[Lower(f[1])] = std::string(f[0]);
    }
  }
  // Without new expressions the compiled set, shared with the previous tables, stays in use.
  if (expressions.empty()) return err;
  // All expressions, earlier lists' too, in one set: a query is one pass.
  auto set = std::make_shared<RegexSet>();
  std::vector<std::string> kept;
  size_t keptBytes = 0;
  auto add = [&](std::string_view re) {
    if (set->set.Add(re2::StringPiece(re.data(), re.size()), nullptr) < 0)
      return;  // does not compile: ignored
    // Only texts that compile are carried over, so a broken one counts towards the bounds while
    // its own list is read but not for later lists.
    kept.emplace_back(re);
    keptBytes += re.size();
  };
  for (const auto& re : t.blockedRegexRules) add(re);
  for (auto re : expressions) add(re);
  // RE2 wants one Compile after the last Add and before any Match; it fails when the set needs
  // more than the memory limit.
  if (!kept.empty() && !set->set.Compile()) {
    *refused = true;
    return errs::Error("block list refused: expression rules need more than " +
                       std::to_string(kMaxExpressionMemory >> 20) + " MiB compiled");
  }
  t.blockedRegexRules = std::move(kept);
  t.regexBytes = keptBytes;
  t.regex = t.blockedRegexRules.empty() ? nullptr : std::move(set);
  return err;
}

errs::Error DnsHandle::ParseBlockList(std::string_view body) {
  std::lock_guard w(writeMu_);
  auto next = std::make_shared<Tables>(*Snapshot());
  bool refused = false;
  errs::Error err = ParseInto(body, *next, &refused);
  // An overlong line is an error without a refusal, so the rules read before it are still
  // published.
  if (!refused) Swap(std::move(next));  // a list's rules come into force together
  return err;
}

void DnsHandle::LoadBlockedDomainsFromURLs(BlockListLimits limits, std::stop_token stop) {
  for (const auto& url : adblockURLs_) {
    if (stop.stop_requested()) break;
    if (Trim(url).empty()) continue;
    // The download runs without any lock: queries go on meanwhile.
    auto body = FetchBlockList(std::string(Trim(url)), limits, stop);
    // A stop makes the download fail; leaving here keeps that from being reported as a list error.
    if (stop.stop_requested()) break;
    errs::Error err = body.ok() ? ParseBlockList(*body) : body.error();
    if (err) {
      std::fprintf(stderr, "Failed to load from URL %s: %s\n", std::string(Trim(url)).c_str(),
                   err.Text().c_str());
      std::fflush(stderr);
    }
  }
  {
    // The flag changes under the waiters' mutex, so one that has just tested it cannot miss the
    // notification. It is set after failures and stops as well: it means finished, not that each
    // list was loaded.
    std::lock_guard lk(loadMu_);
    loaded_ = true;
  }
  loadCv_.notify_all();
}

// Returns false when the limit passes first.
bool DnsHandle::WaitLoaded(std::chrono::milliseconds limit) const {
  std::unique_lock lk(loadMu_);
  return loadCv_.wait_for(lk, limit, [this] { return loaded_; });
}

std::string DnsHandle::MatchRule(std::string_view name) const {
  // An exact entry beats every "*." entry, so a single host can be set apart from its domain.
  std::string n = Lower(StripDot(name));
  auto t = Snapshot();
  if (auto it = t->customHosts.find(n); it != t->customHosts.end()) return it->second;
  // Of several "*." entries the longest (most specific) one wins.
  const std::string* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [k, v] : t->customHosts) {
    if (k.size() > 2 && k.starts_with("*.")) {
      std::string_view suffix = std::string_view(k).substr(1);  // ".corp.example"
      // The name must be longer than the suffix: "*.corp.example" covers "a.corp.example" but not
      // "corp.example" itself.
      if (n.size() > suffix.size() && n.ends_with(suffix) && suffix.size() > bestLen) {
        best = &v;
        bestLen = suffix.size();
      }
    }
  }
  return best ? *best : std::string();
}

bool DnsHandle::IsBlockedDomain(std::string_view name) const {
  std::string n = Lower(StripDot(name));
  auto t = Snapshot();
  if (t->blockedExact.count(n)) return true;
  // A "||" rule covers the domain itself, tested here, and everything below it, tested by the walk
  // that follows.
  if (t->blockedWildcard.count(n)) return true;
  // Walk the parent domains: "a.b.c" checks "b.c" and "c".
  for (size_t dot = n.find('.'); dot != std::string::npos; dot = n.find('.', dot + 1)) {
    if (t->blockedWildcard.count(std::string_view(n).substr(dot + 1))) return true;
  }
  // The expressions come last, so names found in the sets never pay for that pass.
  return t->regex && t->regex->set.Match(n, nullptr);
}

// An empty result means the packet is not answered here: it is not a well-formed UDP query over
// IPv4, no name in it matched, or the answer would not fit.
std::optional<std::vector<uint8_t>> DnsHandle::Handle(std::span<const uint8_t> pkt) const {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4 || pkt[9] != 17) return std::nullopt;
  // The header length counts 32-bit words: 5 means 20 bytes, the least allowed.
  size_t ihl = (pkt[0] & 0x0f) * 4u;
  if (ihl < 20 || pkt.size() < ihl + 8) return std::nullopt;
  size_t ulen = Be16(pkt.data() + ihl + 4);
  size_t end = pkt.size();
  if (ulen >= 8 && ihl + ulen <= pkt.size()) end = ihl + ulen;  // ignore link padding
  uint16_t sport = Be16(pkt.data() + ihl), dport = Be16(pkt.data() + ihl + 2);
  auto q = DecodeDnsQuery(pkt.subspan(ihl + 8, end - ihl - 8));
  if (!q.ok()) return std::nullopt;

  bool matched = false;
  std::vector<uint8_t> answers;
  uint16_t ancount = 0;
  for (const auto& qu : q->questions) {
    std::string addr = MatchRule(qu.name);
    in_addr a{};
    bool hit = false;
    // A custom host wins over the block lists. An entry whose text is not an IPv4 address is
    // passed over, and the name can then still be blocked.
    if (!addr.empty() && inet_pton(AF_INET, addr.c_str(), &a) == 1) {
      hit = true;
    } else if (IsBlockedDomain(qu.name)) {
      hit = true;
      a.s_addr = 0;
    }
    if (!hit) continue;
    matched = true;
    // Only an A question gets an address; other types an empty answer.
    if (qu.qtype != 1) continue;
    answers.insert(answers.end(), qu.wire.begin(), qu.wire.end());
    Put16(answers, 1);  // A
    Put16(answers, 1);  // IN
    Put16(answers, static_cast<uint16_t>(kTtl >> 16));
    Put16(answers, static_cast<uint16_t>(kTtl));
    Put16(answers, 4);
    const auto* ab = reinterpret_cast<const uint8_t*>(&a.s_addr);
    answers.insert(answers.end(), ab, ab + 4);
    ancount++;
  }
  if (!matched) return std::nullopt;

  std::vector<uint8_t> dns;
  Put16(dns, q->id);
  uint16_t opcode = (q->flags >> 11) & 0xf;
  // The top bit marks a response. The response code stays 0, so a name without addresses reads as
  // "no data" and not as a failure.
  uint16_t flags = 0x8000 | static_cast<uint16_t>(opcode << 11);
  if (opcode == 0) flags |= q->flags & (0x0100 | 0x0010);  // RD, CD
  Put16(dns, flags);
  Put16(dns, q->questions.empty() ? 0 : 1);
  Put16(dns, ancount);
  Put16(dns, 0);
  Put16(dns, 0);
  if (!q->questions.empty()) {
    const auto& first = q->questions.front();
    dns.insert(dns.end(), first.wire.begin(), first.wire.end());
    Put16(dns, first.qtype);
    Put16(dns, first.qclass);
  }
  dns.insert(dns.end(), answers.begin(), answers.end());
  // The IPv4 and UDP headers take 20 and 8 bytes, and the total must fit the 16-bit length field.
  if (dns.size() > 65535 - 28) return std::nullopt;

  std::vector<uint8_t> out(28 + dns.size());
  // The payload goes in first because WriteUdpHeader is handed it as a span below.
  std::memcpy(out.data() + 28, dns.data(), dns.size());
  ipv4::Addr server, client;  // the answer comes from the queried server
  // Bytes 16 to 19 hold the query's destination and 12 to 15 its source. Addresses and ports
  // change places, as a client expects the reply from where it asked.
  std::memcpy(server.data(), pkt.data() + 16, 4);
  std::memcpy(client.data(), pkt.data() + 12, 4);
  ipv4::WriteHeader(out.data(),
                    ipv4::Header{server, client, ipv4::kUDP, 64, 0, 0, static_cast<uint16_t>(out.size())});
  ipv4::WriteUdpHeader(out.data() + 20, server, dport, client, sport,
                       std::span<const uint8_t>(out).subspan(28));
  return out;
}

}  // namespace utils
