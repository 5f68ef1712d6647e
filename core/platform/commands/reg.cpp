// reg add / query below HKEY_LOCAL_MACHINE (run through cmd /C).
#include "platform/commands/interp.h"

namespace platform::cmdline {

namespace {

// Carries out registry add and query against the keys in the host state. A path must begin with
// one of two spellings of the local machine root, which is cut off without regard to case while
// the rest keeps its spelling. Reg then reads the options for both verbs in one loop, and only
// after that does add write a value or query print one or all.
std::optional<std::string> RegPath(const std::string& k) {
  std::string l = Lower(k);
  for (const char* root : {"hklm\\", "hkey_local_machine\\"})
    if (l.rfind(root, 0) == 0) return k.substr(std::string(root).size());
  return std::nullopt;
}

}  // namespace

CommandOutcome Reg(HostState& s, const Args& a, const std::string& line) {
  if (a.size() < 2) return Fail("ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n");
  std::string verb = Lower(a[0]);
  auto path = RegPath(a[1]);
  if (!path) return Fail("ERROR: Invalid key name.\r\nType \"REG " + Lower(verb) + " /?\" for usage.\r\n");
  std::optional<std::string> v, t, d;
  bool force = false;
  for (size_t k = 2; k < a.size(); ++k) {
    std::string w = Lower(a[k]);
    // Each of these consumes the next word, and a repeated option overwrites the earlier one. As
    // the last word it has no value and ends in the syntax error.
    if ((w == "/v" || w == "/t" || w == "/d") && k + 1 < a.size())
      (w == "/v" ? v : w == "/t" ? t : d) = a[++k];
    else if (w == "/f")
      force = true;
    else
      return Fail("ERROR: Invalid syntax.\r\nType \"REG " + verb + " /?\" for usage.\r\n");
  }
  if (verb == "add") {
    if (!v || !force) return Fail("ERROR: Invalid syntax.\r\nType \"REG ADD /?\" for usage.\r\n");
    // Only an existing key can be denied; a missing one passes and is created by EnsureKey below.
    if (auto* k = s.Key(*path); k && k->denied) return Fail("ERROR: Access is denied.\r\n");
    RegValue val;
    std::string type = t ? *t : "REG_SZ";
    if (type == "REG_DWORD") {
      std::string dv = d.value_or("0");
      char* end = nullptr;
      // "0x10" is read as 16 and "10" as ten. The end pointer catches trailing text such as "12z",
      // and the range test refuses values above 32 bits.
      unsigned long long n = std::strtoull(dv.c_str(), &end, dv.rfind("0x", 0) == 0 ? 16 : 10);
      if (dv.empty() || *end || n > 0xFFFFFFFFull)
        return Fail("ERROR: Invalid syntax.\r\nType \"REG ADD /?\" for usage.\r\n");
      val = RegValue{RegValue::kDword, "", uint32_t(n)};
    } else if (type == "REG_SZ") {
      val = RegValue{RegValue::kString, d.value_or(""), 0};
    } else {
      return Fail("ERROR: Invalid syntax.\r\nType \"REG ADD /?\" for usage.\r\n");
    }
    s.EnsureKey(*path).values[*v] = val;
    return Ok("The operation completed successfully.\r\n\r\n");
  }
  if (verb == "query") {
    const RegKey* k = s.Key(*path);
    const char* missing = "ERROR: The system was unable to find the specified registry key or value.\r\n";
    if (!k) return Fail(missing);
    if (k->denied) return Fail("ERROR: Access is denied.\r\n");
    auto show = [](const std::string& n, const RegValue& x) {
      char b[16];
      std::snprintf(b, sizeof b, "0x%x", x.dword);
      return "    " + n + "    " +
             (x.type == RegValue::kDword ? "REG_DWORD    " + std::string(b) : "REG_SZ    " + x.str) + "\r\n";
    };
    std::string out = "\r\nHKEY_LOCAL_MACHINE\\" + k->path + "\r\n";
    if (v) {
      auto it = k->values.find(*v);
      // A missing value gives the same message as a missing key.
      if (it == k->values.end()) return Fail(missing);
      out += show(it->first, it->second);
    } else {
      for (auto& [n, x] : k->values) out += show(n, x);
    }
    return Ok(out + "\r\n");
  }
  return NotFound(line);
}

}  // namespace platform::cmdline
