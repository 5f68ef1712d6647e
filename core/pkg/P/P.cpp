/*
 * Formats a message with local time and source position, and writes it to standard output. Line
 * only builds the text, so it can be checked without capturing output; Print writes and flushes
 * it.
 */
#include "pkg/P/P.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace P {

std::string Line(const std::source_location& loc, const std::string& msg) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char ts[48];
  std::strftime(ts, sizeof(ts), "%Y-%m-%d %H:%M:%S", &tm);
  char full[64];
  std::snprintf(full, sizeof(full), "%s.%03d", ts, ms);
  const char* file = loc.file_name();
  std::string f = file && *file ? file : "unknown";
  return "[" + std::string(full) + "] [" + f + ":" + std::to_string(f == "unknown" ? 0 : loc.line()) + "] " +
         msg + "\n";
}

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace P
