/*
 * Looks a key up in the environment, then in the parsed settings file, then falls back to the
 * caller's default. The running program's file is parsed at the first lookup that needs it and
 * kept under a mutex until a reload; lookups for another folder parse their file anew and leave
 * that cache alone.
 */
#include "base/settings.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "base/strs.h"

namespace settings {
namespace {

using FileValues = std::map<std::string, std::string, std::less<>>;

// Guards g_file and g_loaded; LoadLocked expects the caller to hold it.
std::mutex g_mu;
FileValues g_file;  // of the running program
bool g_loaded = false;

std::string Trim(std::string_view s) { return strs::Trim(s, strs::kSpaceTabCrLf); }

FileValues ReadFile(std::string_view dir) {
  std::string path = std::string(dir) + "/brimocore.settings";
  if (const char* p = std::getenv("BRIMO_CORE_SETTINGS_FILE")) path = p;
  FileValues values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first '=' splits the line, so a value may contain more of them; a repeated key
    // keeps its last value.
    values[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return values;
}

void LoadLocked() {
  g_file = ReadFile(ProgramDir());
  // Set even when the file could not be opened: a missing file counts as empty and is not tried
  // again until Reload.
  g_loaded = true;
}

}  // namespace

std::string ProgramDir() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

std::string Get(std::string_view key, std::string_view def) {
  std::string k(key);
  if (const char* v = std::getenv(k.c_str())) return v;
  std::lock_guard lk(g_mu);
  if (!g_loaded) LoadLocked();
  auto it = g_file.find(key);
  return it == g_file.end() ? std::string(def) : it->second;
}

std::string GetFor(std::string_view programDir, std::string_view key, std::string_view def) {
  std::string k(key);
  if (const char* v = std::getenv(k.c_str())) return v;
  auto values = ReadFile(programDir);
  auto it = values.find(key);
  return it == values.end() ? std::string(def) : it->second;
}

int GetInt(std::string_view key, int def) {
  std::string v = Get(key, "");
  if (v.empty()) return def;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  // The whole value must be a number within int; "80x" stops at the x and gives def.
  if (end == v.c_str() || *end != '\0' || n < INT_MIN || n > INT_MAX) return def;
  return static_cast<int>(n);
}

void Reload() {
  std::lock_guard lk(g_mu);
  LoadLocked();
}

}  // namespace settings
