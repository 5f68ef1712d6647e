/*
 * Converts between bytes and base64 text through 24-bit words, three bytes against four 6-bit
 * digits. Encoding indexes a 64-character string; both decoders use its inverse, a 256-entry table
 * that is built once for each alphabet. The strict decoder answers a fault with an error that
 * carries an input offset, while the prefix decoder stops there and returns the bytes gathered so
 * far.
 */
#include "base/base64.h"

#include <array>

namespace base64 {
namespace {

const char* Chars(Alphabet a) {
  return a == Alphabet::kUrl ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

using Map = std::array<uint8_t, 256>;  // 0xff: not in the alphabet

Map MakeMap(Alphabet a) {
  Map m{};
  m.fill(0xff);
  const char* c = Chars(a);
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(c[i])] = static_cast<uint8_t>(i);
  return m;
}

const Map& MapOf(Alphabet a) {
  // Built on first use; C++ makes this initialisation thread-safe, so callers need no lock.
  static const Map std_ = MakeMap(Alphabet::kStd), url = MakeMap(Alphabet::kUrl);
  return a == Alphabet::kUrl ? url : std_;
}

errs::Error Corrupt(size_t at) {
  return errs::Error("illegal base64 data at input byte " + std::to_string(at));
}

bool IsBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Encode(std::string_view in, Alphabet alphabet, bool pad) {
  const char* t = Chars(alphabet);
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8, enough with
  // or without padding.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t w = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += {t[w >> 18], t[(w >> 12) & 63], t[(w >> 6) & 63], t[w & 63]};
  }
  // One byte left over makes two digits, two bytes make three, with zeros for the missing low
  // bits: "f" (0x66) gives 25 and 32, "Zg", then "==".
  if (size_t r = in.size() - i) {
    uint32_t w = uint32_t(uint8_t(in[i])) << 16;
    if (r == 2) w |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += {t[w >> 18], t[(w >> 12) & 63]};
    if (r == 2) out += t[(w >> 6) & 63];
    if (pad) out.append(r == 2 ? 1 : 2, '=');
  }
  return out;
}

errs::Result<std::string> Decode(std::string_view src, Alphabet alphabet, bool padded) {
  const Map& map = MapOf(alphabet);
  std::string out;
  size_t si = 0;
  while (true) {
    uint8_t d[4] = {0, 0, 0, 0};
    int len = 4;
    bool end = false;
    errs::Error trailing;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // One digit holds 6 bits, less than a byte, so it cannot end a text even without padding.
        // The offset is the position less the digits held: "Zm9" with padding required gives 3 - 3
        // = 0.
        if (j == 1 || padded) return Corrupt(si - j);
        len = j;
        end = true;
        break;
      }
      char in = src[si++];
      uint8_t v = map[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        d[j] = v;
        continue;
      }
      if (IsBreak(in)) {
        // Undoes the loop's increment, so that a line break does not use up a digit's place.
        --j;
        continue;
      }
      if (in != '=' || !padded) return Corrupt(si - 1);
      // padding closes the text
      if (j < 2) return Corrupt(si - 1);
      // After two digits a second '=' must follow, perhaps behind line breaks; after three the one
      // just read is enough.
      if (j == 2) {
        while (si < src.size() && IsBreak(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsBreak(src[si])) ++si;
      // Text behind the padding is an error at its own offset: 4 in "Zg==Zg==".
      if (si < src.size()) trailing = Corrupt(si);
      len = j;
      end = true;
      break;
    }
    uint32_t val = uint32_t(d[0]) << 18 | uint32_t(d[1]) << 12 | uint32_t(d[2]) << 6 | uint32_t(d[3]);
    char b[3] = {char(val >> 16), char(val >> 8), char(val)};
    // len digits carry len - 1 whole bytes: two give one, four give three.
    out.append(b, size_t(len - 1));
    if (trailing) return trailing;
    if (end) return out;
  }
}

std::string DecodePrefix(std::string_view s) {
  const Map& map = MapOf(Alphabet::kStd);
  std::string out;
  // Groups sit at fixed steps of four, so a line break counts as a bad character here, and one to
  // three characters at the end are dropped.
  for (size_t i = 0; i + 4 <= s.size(); i += 4) {
    int v[4];
    int pad = 0;
    bool bad = false;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad) bad = true;  // data after padding
      uint8_t m = map[static_cast<uint8_t>(c)];
      v[k] = m == 0xff ? -1 : m;
      if (v[k] < 0) bad = true;
    }
    if (bad) break;
    // The break above keeps the -1 of a bad character out of these shifts.
    uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out += static_cast<char>(w >> 16);
    if (pad < 2) out += static_cast<char>((w >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(w & 0xFF);
    if (pad) break;  // padding ends the text
  }
  return out;
}

}  // namespace base64
