/*
 * Turns comma-separated texts of addresses, ranges and CIDR blocks into inclusive number ranges,
 * does set arithmetic on them and writes the result back as CIDR blocks. FormatDedu is the
 * pipeline: it parses the items, subtracts the exclusions one family at a time, sorts and merges
 * what remains, then cuts each merged range into aligned blocks. GetRoutes joins its lists into
 * such texts and splits the answer again. Both families share one 128-bit value type, so the width
 * has to be compared before the values.
 */
#include "pkg/cip/cip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace cip {
namespace {

using u128 = unsigned __int128;

// One address: its family width and its value as an unsigned number.
struct Addr {
  int bits = 32;  // 32 (4 bytes) or 128 (16 bytes)
  u128 v = 0;
};

bool lessThan(const Addr& a, const Addr& b) {
  if (a.bits != b.bits) return a.bits < b.bits;  // every IPv4 before every IPv6
  return a.v < b.v;
}

u128 maxOf(int bits) { return bits == 32 ? u128(0xFFFFFFFFu) : ~u128(0); }

// Both ends are inclusive, of one family, and start is not above end. parse builds no other kind,
// and the later steps rely on it.
struct Range {
  Addr start, end;
};

std::optional<Addr> parseIPv4(std::string_view s) {
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 4) ++j;
    size_t n = j - i;
    // The scan stops at four digits, enough to see that an octet is too long.
    if (n == 0 || n > 3) return std::nullopt;
    if (n > 1 && s[i] == '0') return std::nullopt;  // no octal-looking octets
    unsigned octet = 0;
    for (size_t k = i; k < j; ++k) octet = octet * 10 + unsigned(s[k] - '0');
    if (octet > 255) return std::nullopt;
    v = (v << 8) | octet;
    ++parts;
    if (parts < 4) {
      if (j >= s.size() || s[j] != '.') return std::nullopt;
      i = j + 1;
    } else if (j != s.size()) {
      return std::nullopt;
    }
  }
  return Addr{32, v};
}

std::optional<Addr> parseIPv6(std::string_view s) {
  // 45 characters is the longest IPv6 text (with a dotted tail). The bound also keeps the copy and
  // its closing zero, which inet_pton needs, inside buf.
  if (s.size() > 45) return std::nullopt;
  char buf[64];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  unsigned char b[16];
  if (inet_pton(AF_INET6, buf, b) != 1) return std::nullopt;
  u128 v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return Addr{128, v};
}

// The first "." or ":" decides the family.
std::optional<Addr> parseIp(std::string_view s) {
  size_t p = s.find_first_of(".:");
  if (p == std::string_view::npos) return std::nullopt;
  return s[p] == '.' ? parseIPv4(s) : parseIPv6(s);
}

bool isMapped(const Addr& a) { return a.bits == 128 && (a.v >> 32) == u128(0xFFFF); }

std::string ipv4Text(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// IPv4 dotted; IPv4-mapped as "::ffff:a.b.c.d"; other IPv6 in the shortest
// form (longest run of two or more zero groups compressed, first on a tie).
std::string ipToString(const Addr& a) {
  if (a.bits == 32) return ipv4Text(uint32_t(a.v));
  if (isMapped(a)) return "::ffff:" + ipv4Text(uint32_t(a.v));
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = unsigned((a.v >> (112 - 16 * i)) & 0xFFFF);
  // Starting at 1 keeps a lone zero group from being compressed, and the strict comparison below
  // keeps the earlier of two equal runs.
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof(hex), "%x", g[i]);
    out += hex;
  }
  return out;
}

// A slash settles the form: if the part before it is no single address, the item fails without
// being tried as a range.
std::optional<Range> parse(std::string_view item) {
  if (size_t slash = item.find('/'); slash != std::string_view::npos) {
    auto addr = parseIp(item.substr(0, slash));
    std::string_view mask = item.substr(slash + 1);
    // Three digits at most keep n below 1000, so it cannot overflow before the width check.
    if (!addr || mask.empty() || mask.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : mask) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > addr->bits) return std::nullopt;
    u128 host = n == 0 ? maxOf(addr->bits) : (n == addr->bits ? u128(0) : (maxOf(addr->bits) >> n));
    Addr net{addr->bits, addr->v & ~host & maxOf(addr->bits)};
    return Range{net, Addr{addr->bits, net.v | host}};
  }
  if (auto one = parseIp(item)) return Range{*one, *one};
  if (size_t dash = item.find('-'); dash != std::string_view::npos) {
    auto a = parseIp(item.substr(0, dash));
    auto b = parseIp(item.substr(dash + 1));
    if (!a || !b || a->bits != b->bits || lessThan(*b, *a)) return std::nullopt;
    return Range{*a, *b};
  }
  return std::nullopt;
}

// Calls f for each piece between commas, empty ones included, so an empty text still gives one
// call. The pieces point into text; f must copy what it keeps.
template <class F>
void splitEach(std::string_view text, F&& f) {
  size_t i = 0;
  while (true) {
    size_t j = text.find(',', i);
    f(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
}

// Bounds used by the subtraction: IPv4 values are clamped to 1.0.0.0 and
// above, so rests never start inside 0.0.0.0/8.
constexpr u128 kIPv4Floor = 16777216;
u128 sipOf(const Addr& a) { return a.bits == 32 ? std::max(a.v, kIPv4Floor) : a.v; }

struct Interval {
  u128 lo, hi;
};

// Sorted, disjoint union of the intervals.
std::vector<Interval> unite(std::vector<Interval> v) {
  std::sort(v.begin(), v.end(), [](const Interval& a, const Interval& b) { return a.lo < b.lo; });
  std::vector<Interval> out;
  for (const auto& x : v) {
    // Touching intervals are joined too: 0..9 and 10..19 become 0..19. The test for the highest
    // value comes first because hi + 1 would wrap to 0.
    if (!out.empty() && (out.back().hi == ~u128(0) || x.lo <= out.back().hi + 1)) {
      out.back().hi = std::max(out.back().hi, x.hi);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

// Removes the excluded ranges of one family from the included ones. A range
// that no exclusion touches stays as it was; a touched one is replaced by
// its rests, computed on the clamped bounds.
void subtract(const std::vector<Range>& in, const std::vector<Range>& excl, int bits,
              std::vector<Range>& out) {
  std::vector<Interval> ex;
  for (const auto& r : excl)
    if (r.start.bits == bits) ex.push_back({sipOf(r.start), sipOf(r.end)});
  // The binary search below compares hi, which is sure to ascend only once the intervals are
  // sorted and disjoint.
  ex = unite(std::move(ex));
  for (const auto& r : in) {
    if (r.start.bits != bits) continue;
    u128 s = sipOf(r.start), t = sipOf(r.end);
    // First exclusion that ends at or after s.
    auto it = std::lower_bound(ex.begin(), ex.end(), s, [](const Interval& x, u128 v) { return x.hi < v; });
    if (it == ex.end() || it->lo > t) {
      out.push_back(r);
      continue;
    }
    u128 cur = s;
    bool open = true;  // cur..t still to be emitted
    for (; it != ex.end() && it->lo <= t; ++it) {
      if (it->lo > cur) out.push_back(Range{Addr{bits, cur}, Addr{bits, it->lo - 1}});
      // Leaving here also means hi + 1 is never computed for the highest value.
      if (it->hi >= t) {
        open = false;
        break;
      }
      cur = std::max(cur, it->hi + 1);
    }
    if (open && cur <= t) out.push_back(Range{Addr{bits, cur}, Addr{bits, t}});
  }
}

std::vector<Range> sortAndMerge(std::vector<Range> v) {
  // Also guarantees that v[0] exists below.
  if (v.size() < 2) return v;
  std::sort(v.begin(), v.end(), [](const Range& a, const Range& b) { return lessThan(a.start, b.start); });
  std::vector<Range> out;
  Range cur = v[0];
  for (size_t i = 1; i < v.size(); ++i) {
    const Range& n = v[i];
    if (n.start.bits != cur.start.bits) {
      out.push_back(cur);
      cur = n;
    } else if (cur.end.v == maxOf(cur.end.bits) || n.start.v <= cur.end.v + 1) {
      // A range that lies inside cur must not shorten it.
      if (lessThan(cur.end, n.end)) cur.end = n.end;
    } else {
      out.push_back(cur);
      cur = n;
    }
  }
  out.push_back(cur);
  return out;
}

// Gives the alignment of v, which limits the block that may start there. Zero fits any block and
// would never end the loop, so it gets the full width.
int trailingZeros(u128 v, int bits) {
  if (v == 0) return bits;
  int n = 0;
  while (!(v & 1)) v >>= 1, ++n;
  return n;
}

int floorLog2(u128 v) {  // v > 0
  int n = -1;
  while (v) v >>= 1, ++n;
  return n;
}

// The fewest blocks that cover [start, end] exactly, ascending.
void appendBlocks(const Range& r, std::string& out) {
  const int bits = r.start.bits;
  const u128 top = maxOf(bits);
  u128 s = r.start.v;
  const u128 e = r.end.v;
  while (true) {
    int k;
    // For the whole IPv6 space e - s + 1 wraps to 0, so the full space is answered without
    // computing it.
    if (s == 0 && e == top) {
      k = bits;
    } else {
      k = std::min(trailingZeros(s, bits), floorLog2(e - s + 1));
    }
    if (!out.empty()) out += ',';
    out += ipToString(Addr{bits, s});
    out += '/';
    out += std::to_string(bits - k);
    u128 last = k == bits ? top : s + ((u128(1) << k) - 1);
    // Stopping before last + 1 avoids a wrap at the top of the space.
    if (last >= e) break;
    s = last + 1;
  }
}

}  // namespace

std::string FormatDedu(std::string_view included, std::string_view excluded) {
  std::vector<Range> in, ex;
  splitEach(included, [&](std::string_view item) {
    if (auto r = parse(item)) in.push_back(*r);
  });
  splitEach(excluded, [&](std::string_view item) {
    if (auto r = parse(item)) ex.push_back(*r);
  });
  std::vector<Range> rest;
  if (ex.empty()) {
    rest = std::move(in);
  } else {
    // Each call handles the ranges of one width, so leaving one out would lose that family's
    // includes.
    subtract(in, ex, 32, rest);
    subtract(in, ex, 128, rest);
  }
  std::string out;
  for (const auto& r : sortAndMerge(std::move(rest))) appendBlocks(r, out);
  return out;
}

std::vector<std::string> GetRoutes(const std::vector<std::string>& include,
                                   const std::vector<std::string>& includeDomains,
                                   const std::vector<std::string>& exclude,
                                   const std::vector<std::string>& excludeDomains) {
  auto join = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::string s;
    bool first = true;
    for (const auto* l : {&a, &b})
      for (const auto& x : *l) {
        if (!first) s += ',';
        s += x;
        first = false;
      }
    return s;
  };
  std::string text = FormatDedu(join(include, includeDomains), join(exclude, excludeDomains));
  std::vector<std::string> out;
  if (text.empty()) return out;  // never a list holding one empty text
  splitEach(text, [&](std::string_view b) { out.emplace_back(b); });
  return out;
}

int64_t IpToInt(std::string_view ip) {
  int64_t v = 0;
  if (auto a = parseIp(ip)) {
    if (a->bits == 32)
      v = int64_t(a->v);
    else if (isMapped(*a))
      v = int64_t(a->v & 0xFFFFFFFFu);
  }
  // A text that does not parse therefore gives the same number as 1.0.0.0.
  return std::clamp<int64_t>(v, 16777216, 4294967295LL);
}

std::string IntToIp(int64_t v) { return ipv4Text(uint32_t(uint64_t(v) & 0xFFFFFFFFu)); }

}  // namespace cip
