// Placeholder back end: prints to standard error. Replaced by the full
// EasyLogger (daily files, flags, flush thread).
#include "pkg/elog/elog.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace elog {
namespace detail {

std::string FloatText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

std::string Format(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  size_t ai = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    if (fmt[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < fmt.size() && std::string_view("+-# 0123456789.").find(fmt[j]) != std::string_view::npos) ++j;
    if (j >= fmt.size()) break;
    char verb = fmt[j];
    i = j;
    if (ai >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[ai++];
    if (verb == 'q') {
      out += '"';
      for (char ch : a.text) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
      }
      out += '"';
    } else {
      out += a.text;
    }
  }
  return out;
}

bool Enabled(int level) { return level >= kInfo; }

void Emit(int level, const std::source_location& loc, const std::string& msg) {
  static std::mutex mu;
  static const char* names[] = {"INFO", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE"};
  std::string file = loc.file_name() ? loc.file_name() : "???";
  auto slash = file.rfind('/');
  if (slash != std::string::npos) file = file.substr(slash + 1);
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof(ts), "%Y-%m-%d %H:%M:%S", &tm);
  std::lock_guard lk(mu);
  std::fprintf(stderr, "[%s][%s][file:%s line:%d] %s\n", names[level < 0 || level > 6 ? 0 : level], ts,
               file.c_str(), static_cast<int>(loc.line()), msg.c_str());
}

void EmitFatal(const std::source_location& loc, const std::string& msg) {
  Emit(kFatal, loc, msg);
  std::fflush(stderr);
  std::exit(0);
}

}  // namespace detail

void Flush() { std::fflush(stderr); }
std::string GetLogPath() { return "/tmp"; }

}  // namespace elog
