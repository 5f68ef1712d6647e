/*
 * Derives the program's name from /proc/self/cmdline and the date from the local clock, both read
 * anew at each call.
 */
#include "pkg/hostutils/host_utils.h"

#include <ctime>
#include <fstream>
#include <iterator>

namespace utils {

std::string GetAppName() {
  // The command line as started: argv[0] is its first word.
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string first = cmdline.substr(0, cmdline.find('\0'));
  size_t sep = first.find_last_of("/\\");
  return sep == std::string::npos ? first : first.substr(sep + 1);
}

std::string GetTimeNowDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  // A date with a four-digit year takes 11 bytes with its terminator, which fits the buffer.
  std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace utils
