// Line-driven front of Gob for the cross-check against an independent
// implementation. Commands (hex for bytes):
//   pub | gen | forpub TEXT | setkey B64 | key | ver N | nocompress 0|1 |
//   enc HEX | dec HEX
// Each answers one line: a result, "OK", "NONE" or "ERR text".
#include <iostream>
#include <string>

#include "pkg/encry/gob.h"

namespace {

std::string Hex(const encry::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

encry::Bytes Unhex(const std::string& s) {
  encry::Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

}  // namespace

int main() {
  encry::Gob g;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "pub") {
      std::cout << g.PubKey();
    } else if (cmd == "gen") {
      std::cout << g.GenerateKeyGet();
    } else if (cmd == "forpub") {
      g.ForPub(arg);
      std::cout << "OK";
    } else if (cmd == "setkey") {
      g.SetsharedKey(arg);
      std::cout << "OK";
    } else if (cmd == "key") {
      auto k = g.GetsharedKey();
      std::cout << (k ? Hex(*k) : "NONE");
    } else if (cmd == "ver") {
      g.SetProtocolVersion(std::stoi(arg));
      std::cout << "OK";
    } else if (cmd == "nocompress") {
      g.SetNoCompress(arg == "1");
      std::cout << "OK";
    } else if (cmd == "enc") {
      auto r = g.EncodeDH(Unhex(arg));
      std::cout << (r ? Hex(*r) : "ERR " + r.error().Text());
    } else if (cmd == "dec") {
      encry::Bytes out;
      auto e = g.DecodeDH(Unhex(arg), out);
      std::cout << (e ? "ERR " + e.Text() : Hex(out));
    } else {
      std::cout << "ERR unknown command";
    }
    std::cout << std::endl;
  }
  return 0;
}
