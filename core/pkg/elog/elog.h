// The core's one logger. Every package logs through these functions:
//
//   elog::Info("decode json fail,", err);        // operands printed together
//   elog::Infof("listen on %v, took %dms", addr, ms);
//
// Operands are printed one after another with a blank only between two
// neighbours of which neither is a text, so prefixes end in "," or a blank.
// Formats take printf placeholders; "%v" prints any value in its default
// form, "%q" a quoted text and "%w" an error's text. The call site's file
// and line reach the header through std::source_location.
//
// A statement whose only operand is a plain variable, "elog::Info(line);",
// declares a variable named line instead; write "elog::Info{line};".
//
// Lines go to a daily file "<program>-YYYY-MM-DD.log" in ~/.brimovpnlog
// (1 MiB buffer, flushed every 3 s, at FATAL and at a normal exit).
// Lines logged before the command line is parsed are dropped with a notice,
// but only in the brimocore program itself: other programs (unit tests,
// tools) never call ParseCommandLine and get their lines written as usual.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <atomic>
#include <variant>
#include <vector>

#include "base/errs.h"

namespace elog {

enum Level : int { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kFatal = 5, kNone = 6 };

namespace detail {

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept Streamable = requires(std::ostream& os, const T& t) { os << t; };

std::string FloatText(double v);

// Default text form of one value.
template <class T>
std::string ToText(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (TextLike<D>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, char>) {
    return std::to_string(static_cast<int>(v));
  } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
    if constexpr (std::is_enum_v<D>) {
      return std::to_string(static_cast<std::underlying_type_t<D>>(v));
    } else {
      return std::to_string(v);
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    return FloatText(static_cast<double>(v));
  } else if constexpr (HasString<D>) {
    return v.String();
  } else if constexpr (Streamable<D>) {
    std::ostringstream os;
    os << v;
    return os.str();
  } else if constexpr (std::is_pointer_v<D>) {
    std::ostringstream os;
    os << static_cast<const void*>(v);
    return os.str();
  } else {
    static_assert(sizeof(D) == 0, "elog: no text form for this type");
  }
}

template <class T>
constexpr bool IsText() {
  return TextLike<std::decay_t<T>>;
}

// One argument of a format, kept with its kind so that %d, %s, %q ... can
// print it as the verb asks.
struct FmtArg {
  enum Kind { kInt, kUint, kFloat, kBool, kText, kOther };
  Kind kind = kOther;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string text;  // text form for kText / kOther / all kinds for %v
};

template <class T>
FmtArg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::kBool;
    a.i = v ? 1 : 0;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::kUint;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::kFloat;
    a.f = v;
  } else if constexpr (TextLike<D>) {
    a.kind = FmtArg::kText;
  }
  a.text = ToText(v);
  return a;
}

// printf-family formatting with Go's %v, %q and %w.
std::string Format(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
std::string Join(const A&... a) {
  std::string out;
  bool prev_text = true;  // nothing before the first operand
  bool first = true;
  [[maybe_unused]] auto add = [&](const auto& v) {
    bool is_text = IsText<decltype(v)>();
    if (!first && !prev_text && !is_text) out += ' ';
    out += ToText(v);
    prev_text = is_text;
    first = false;
  };
  (add(a), ...);
  return out;
}

bool Enabled(int level);
void Emit(int level, const std::source_location& loc, const std::string& msg);
[[noreturn]] void EmitFatal(const std::source_location& loc, const std::string& msg);

template <class... A>
void Output(int level, const std::source_location& loc, const A&... a) {
  if (!Enabled(level)) return;
  Emit(level, loc, Join(a...));
}

template <class... A>
void Outputf(int level, const std::source_location& loc, std::string_view fmt, const A&... a) {
  if (!Enabled(level)) return;
  Emit(level, loc, Format(fmt, std::vector<FmtArg>{MakeArg(a)...}));
}

}  // namespace detail

#define ELOG_OPERAND_FN(Name, Lvl)                                                    \
  template <class... A>                                                               \
  struct Name {                                                                       \
    Name(const A&... a, std::source_location loc = std::source_location::current()) { \
      detail::Output(Lvl, loc, a...);                                                 \
    }                                                                                 \
  };                                                                                  \
  template <class... A>                                                               \
  Name(const A&...) -> Name<A...>;

#define ELOG_FORMAT_FN(Name, Lvl)                                                                           \
  template <class... A>                                                                                     \
  struct Name {                                                                                             \
    Name(std::string_view fmt, const A&... a, std::source_location loc = std::source_location::current()) { \
      detail::Outputf(Lvl, loc, fmt, a...);                                                                 \
    }                                                                                                       \
  };                                                                                                        \
  template <class... A>                                                                                     \
  Name(std::string_view, const A&...) -> Name<A...>;

ELOG_OPERAND_FN(Debug, kDebug)
ELOG_OPERAND_FN(Info, kInfo)
ELOG_OPERAND_FN(Warn, kWarn)
ELOG_OPERAND_FN(Error, kError)
ELOG_FORMAT_FN(Debugf, kDebug)
ELOG_FORMAT_FN(Infof, kInfo)
ELOG_FORMAT_FN(Warningf, kWarn)
ELOG_FORMAT_FN(Warnf, kWarn)
ELOG_FORMAT_FN(Errorf, kError)

#undef ELOG_OPERAND_FN
#undef ELOG_FORMAT_FN

// FATAL: writes the line, flushes, and ends the process with exit code 0.
template <class... A>
struct Fatal {
  [[noreturn]] Fatal(const A&... a, std::source_location loc = std::source_location::current()) {
    detail::EmitFatal(loc, detail::Join(a...));
  }
};
template <class... A>
Fatal(const A&...) -> Fatal<A...>;

// Operands joined as the log calls join them.
template <class... A>
std::string Text(const A&... a) {
  return detail::Join(a...);
}

// A format filled as the log calls fill it.
template <class... A>
std::string TextF(std::string_view fmt, const A&... a) {
  return detail::Format(fmt, std::vector<detail::FmtArg>{detail::MakeArg(a)...});
}

// A line a peer can make the core write at will (a flood of one warning):
// the first hit is written, later ones at most once per window. Write keeps
// the line as it is and puts the hits left out in a note line before it;
// WriteCounted adds them to the line itself, " (N times)".
class Rare {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  explicit Rare(int level, std::chrono::milliseconds window = std::chrono::seconds(10),
                SteadyClock clock = nullptr);

  void Write(const std::string& line, std::source_location loc = std::source_location::current());
  void WriteCounted(const std::string& line, std::source_location loc = std::source_location::current());
  // Whether this hit may be written; skipped gets the hits left out since
  // the last one that was.
  bool Allow(uint64_t* skipped);

 private:
  int level_;
  std::chrono::milliseconds window_;
  SteadyClock clock_;
  std::mutex mu_;
  bool any_ = false;
  std::chrono::steady_clock::time_point last_;
  uint64_t skipped_ = 0;
};

void Flush();
std::string GetLogPath();

// Parses the logger's flags from argv[1..] (see flags.h); prints the usage
// and ends the process with code 2 on a malformed command line, 0 for -h.
void ParseCommandLine(int argc, char** argv);

// "DEBUG".."NONE" -> 1..6, exact and case-sensitive; anything else 2.
int GetLogLevelInt(std::string_view level);
// 1..6 -> level name; anything else "INFO".
std::string GetLogLevelString(int level);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The file handler: today's file with size shifting. Not locked itself;
// the logger serialises calls.
class EasyFileHandler {
 public:
  static constexpr int64_t kShiftBytes = int64_t(1) << 30;
  // path empty = the working directory at the first write.
  EasyFileHandler(std::string path, std::string app_name, int buffer_size = 1 << 20, Clock clock = nullptr,
                  int64_t shift_bytes = kShiftBytes);
  ~EasyFileHandler();
  EasyFileHandler(const EasyFileHandler&) = delete;
  EasyFileHandler& operator=(const EasyFileHandler&) = delete;

  errs::Error Write(std::string_view line);
  void Flush();
  // N(k): the day's file name, k = 0 for ".log", 1..9 for the shifted copies.
  std::string FileName(const std::string& date, int k) const;

 private:
  errs::Error RotateFile();
  errs::Error CloseFile();

  std::string path_;
  std::string app_;
  int fd_ = -1;
  std::string buffer_;
  size_t buffer_size_;
  std::string current_date_;
  int64_t nbytes_ = 0;
  Clock clock_;
  int64_t shift_bytes_;
};

// The process-wide logger (Global()); tests may make their own instance.
class EasyLogger {
 public:
  struct Options {
    std::string log_path;  // empty: ~/.brimovpnlog as at program load
    std::string app_name;  // empty: the program's file name
    Clock clock;           // empty: the system clock
    int64_t shift_bytes = EasyFileHandler::kShiftBytes;
    bool require_parse = false;  // drop lines until MarkParsed()
  };
  explicit EasyLogger(Options o);

  void Output(int level, const std::source_location& loc, const std::string& msg);
  bool Enabled(int level) const;
  void Flush();
  void RemoveHistory();
  void MarkParsed() { parsed_.store(true); }

  void SetLevel(std::string_view level);
  void SetLogToStderr(bool v) { to_stderr_.store(v); }
  void SetHistory(int days) { history_.store(days); }
  const std::string& LogPath() const { return log_path_; }
  const std::string& AppName() const { return app_; }
  std::string TimeNowStr() const;
  std::string DateDaysAgo(int days) const;

 private:
  std::chrono::system_clock::time_point Now() const;

  std::mutex mu_;
  std::atomic<bool> to_stderr_{false};
  std::atomic<int> history_{7};
  std::atomic<int> level_{kInfo};
  std::atomic<bool> parsed_{false};
  bool require_parse_;
  std::unique_ptr<EasyFileHandler> writer_;
  std::string log_path_;
  std::string app_;
  Clock clock_;
  int64_t shift_bytes_;
  int64_t cached_sec_ = -1;  // under mu_
  std::string cached_time_;
};

EasyLogger& Global();

// Header "[LEVEL][YYYY-MM-DD HH:MM:SS][file:NAME line:N]" for a call site.
std::string Header(int level, const std::string& time_str, const std::source_location& loc);

}  // namespace elog
