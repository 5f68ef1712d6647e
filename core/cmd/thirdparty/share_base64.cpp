// Base64 as share links use it. The decoders follow the common lenient rules:
// line breaks are skipped, unused trailing bits are ignored, and a failure
// names the input byte where decoding stopped.
#include <array>

#include "cmd/thirdparty/share_link.h"

namespace thirdparty {

namespace {

struct Alphabet {
  std::array<uint8_t, 256> map;
  bool padded;
};

Alphabet Make(const char* chars, bool padded) {
  Alphabet a{};
  a.map.fill(0xff);
  for (int i = 0; i < 64; ++i) a.map[static_cast<uint8_t>(chars[i])] = static_cast<uint8_t>(i);
  a.padded = padded;
  return a;
}

const char* kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

errs::Error Corrupt(size_t at) { return errs::Error("illegal base64 data at input byte " + std::to_string(at)); }

bool IsBreak(char c) { return c == '\n' || c == '\r'; }

errs::Result<std::string> Decode(const Alphabet& a, std::string_view src) {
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
        if (j == 1 || a.padded) return Corrupt(si - j);
        len = j;
        end = true;
        break;
      }
      char in = src[si++];
      uint8_t v = a.map[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        d[j] = v;
        continue;
      }
      if (IsBreak(in)) {
        --j;
        continue;
      }
      if (in != '=' || !a.padded) return Corrupt(si - 1);
      // padding closes the text
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && IsBreak(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsBreak(src[si])) ++si;
      if (si < src.size()) trailing = Corrupt(si);
      len = j;
      end = true;
      break;
    }
    uint32_t val = uint32_t(d[0]) << 18 | uint32_t(d[1]) << 12 | uint32_t(d[2]) << 6 | uint32_t(d[3]);
    char b[3] = {char(val >> 16), char(val >> 8), char(val)};
    out.append(b, size_t(len - 1));
    if (trailing) return trailing;
    if (end) return out;
  }
}

}  // namespace

errs::Result<std::string> decodeShareBase64(std::string_view text) {
  static const Alphabet kRawUrl = Make(kUrl, false), kPadUrl = Make(kUrl, true), kRawStd = Make(kStd, false),
                        kPadStd = Make(kStd, true);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  errs::Error last;
  for (const Alphabet* a : {&kRawUrl, &kPadUrl, &kRawStd, &kPadStd}) {
    auto r = Decode(*a, text);
    if (r.ok()) return r;
    last = r.error();
  }
  if (text.size() % 4 != 0) {
    std::string padded(text);
    padded.append(4 - text.size() % 4, '=');
    for (const Alphabet* a : {&kPadUrl, &kPadStd}) {
      auto r = Decode(*a, padded);
      if (r.ok()) return r;
      last = r.error();
    }
  }
  return last;
}

}  // namespace thirdparty
