/*
 * Turns log messages into single-line records and appends them to daily files that also rotate by
 * size. Global() builds one EasyLogger with its flags, an exit handler and a thread that flushes
 * and removes old files; ParseCommandLine then copies level, stderr choice and history into it. A
 * message goes through detail::Emit to Output, which checks the level, takes mu_, formats the line
 * and hands it to EasyFileHandler. The handler takes no lock itself and relies on mu_. Lines wait
 * in its buffer until it fills, the file closes or Flush runs.
 */
#include "pkg/elog/elog.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "pkg/elog/escape.h"
#include "pkg/elog/flags.h"

namespace elog {
namespace {

// The error number is a parameter because the string building here could change errno itself.
std::string ErrnoText(const std::string& op, const std::string& path, int e) {
  return op + " " + path + ": " + std::strerror(e);
}

// localtime_r fills a caller-owned struct, so threads do not share the static result of localtime.
std::tm LocalTm(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// The result must fit 64 bytes with its terminator; the formats used here give 10 or 19
// characters.
std::string FormatTm(const std::tm& tm, const char* fmt) {
  char buf[64];
  std::strftime(buf, sizeof(buf), fmt, &tm);
  return buf;
}

// The program's file name: the first word of the command line after its
// last path separator, extension kept.
std::string ProgramName() {
  // The kernel separates the arguments with NUL bytes, and reading them here works before main has
  // run. For "/opt/brimocore", NUL, "-d" the result is "brimocore". If the file cannot be read,
  // the result is empty.
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string first = cmdline.substr(0, cmdline.find('\0'));
  size_t sep = first.find_last_of('/');
  return sep == std::string::npos ? first : first.substr(sep + 1);
}

// Any stat error other than ENOENT counts as existing, for instance a denied lookup. RotateFile
// then goes on to the rename or unlink and reports its error.
bool FileIsExist(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

// Creates each parent in turn: for "/a/b" the prefixes are "", "/a" and "/a/b", and the empty one
// is skipped.
bool MkdirAll(const std::string& dir) {
  std::string cur;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    cur = dir.substr(0, j);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    i = j + 1;
  }
  struct stat st;
  // EEXIST was accepted above and also occurs when a plain file has that name, so the final check
  // asks for a directory.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Picks the default log directory: $HOME, else the home from the password database, else /tmp.
// Problems go to stdout because this runs while the logger is still being constructed.
std::string GetCacheDir() {
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  if (h.empty()) {
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) {
    std::cout << "無法取得使用者家目錄: $HOME is not defined" << std::endl;
    return "/tmp";
  }
  std::string dir = h + "/.brimovpnlog";
  if (FileIsExist(dir)) return dir;
  if (!MkdirAll(dir)) {
    std::cout << "建立日誌目錄失敗: " << dir << " " << std::strerror(errno) << std::endl;
    return "/tmp";
  }
  return dir;
}

// Repeats until all n bytes are out, since write may take fewer than asked or be interrupted by a
// signal. After an error, part of the data may already be in the file.
errs::Error WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errs::Error(std::string("write: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

// Matches the upper-case names exactly; any other text, "debug" included, means INFO.
int GetLogLevelInt(std::string_view level) {
  if (level == "DEBUG") return kDebug;
  if (level == "INFO") return kInfo;
  if (level == "WARN") return kWarn;
  if (level == "ERROR") return kError;
  if (level == "FATAL") return kFatal;
  if (level == "NONE") return kNone;
  return kInfo;
}

std::string GetLogLevelString(int level) {
  switch (level) {
    case kDebug: return "DEBUG";
    case kWarn: return "WARN";
    case kError: return "ERROR";
    case kFatal: return "FATAL";
    case kNone: return "NONE";
    default: return "INFO";
  }
}

// Keeps a message on one line and stops it from sending control sequences to a terminal. Tabs and
// other UTF-8 text pass unchanged. A backslash is not escaped, so the original bytes cannot always
// be recovered from the output.
std::string EscapeControls(std::string_view msg) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(msg.size());
  for (size_t i = 0; i < msg.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(msg[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\x";
      // The high and low half of the byte each give one hex digit: 0x1b becomes \x1b.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xc2 && i + 1 < msg.size() && static_cast<unsigned char>(msg[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(msg[i + 1]) <= 0x9f) {
      // C1 controls (NEL, CSI ...) in UTF-8.
      unsigned char d = static_cast<unsigned char>(msg[++i]);
      out += "\\u00";
      out += hex[d >> 4];
      out += hex[d & 15];
    } else if (c == 0xe2 && i + 2 < msg.size() && static_cast<unsigned char>(msg[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(msg[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(msg[i + 2]) == 0xa9)) {
      // Line and paragraph separators.
      out += static_cast<unsigned char>(msg[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Skips the two trailing bytes; the loop's own step takes care of the first.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Header(int level, const std::string& time_str, const std::source_location& loc) {
  std::string file = loc.file_name() ? loc.file_name() : "";
  int line = static_cast<int>(loc.line());
  if (file.empty() || line <= 0) {
    file = "???";
    line = 1;
  } else if (auto s = file.find_last_of('/'); s != std::string::npos) {
    file = file.substr(s + 1);
  }
  return "[" + GetLogLevelString(level) + "][" + time_str + "][file:" + file +
         " line:" + std::to_string(line) + "]";
}

// ---- EasyFileHandler ----

EasyFileHandler::EasyFileHandler(std::string path, std::string app_name, int buffer_size, Clock clock,
                                 int64_t shift_bytes)
    : path_(std::move(path)),
      app_(std::move(app_name)),
      buffer_size_(buffer_size < 1 ? 4096 : static_cast<size_t>(buffer_size)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      shift_bytes_(shift_bytes) {}

// Writes out what is still buffered; an error at this point has nowhere to go and is dropped.
EasyFileHandler::~EasyFileHandler() { CloseFile(); }

// k = 0 names the file in use, and k from 1 to 9 the older ones, as in app-DATE.log.3, where a
// higher number is older.
std::string EasyFileHandler::FileName(const std::string& date, int k) const {
  std::string n = path_ + "/" + app_ + "-" + date + ".log";
  if (k > 0) n += "." + std::to_string(k);
  return n;
}

// Writes the buffer, then closes. The first error is the one returned, but the state is reset
// either way: the buffer is emptied and fd_ becomes -1, so the next RotateFile opens a file again.
// Without an open file it does nothing.
errs::Error EasyFileHandler::CloseFile() {
  if (fd_ < 0) return {};
  errs::Error err = WriteAll(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  if (::close(fd_) != 0 && !err) err = errs::Error(std::string("close: ") + std::strerror(errno));
  fd_ = -1;
  return err;
}

// Runs before each line and, when it returns no error, leaves fd_ open on the file for today. The
// steps depend on their order: a change of date or size closes the file, and the last step opens
// one if none is open.
errs::Error EasyFileHandler::RotateFile() {
  std::string d = FormatTm(LocalTm(clock_()), "%Y-%m-%d");
  if (path_.empty()) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof(cwd))) return errs::Error(std::string("getwd: ") + std::strerror(errno));
    // The working directory is taken once and kept, so a later chdir does not move the log.
    path_ = cwd;
  }
  if (d != current_date_) {
    if (fd_ >= 0) {
      if (auto e = CloseFile()) return e;
    }
    current_date_ = d;
  }
  // The limit is tested before the new line is counted, so a file can exceed it by the line that
  // crossed it.
  if (nbytes_ > shift_bytes_) {
    if (auto e = CloseFile()) return e;
    nbytes_ = 0;
    std::string n9 = FileName(d, 9);
    if (FileIsExist(n9) && ::unlink(n9.c_str()) != 0) return errs::Error(ErrnoText("remove", n9, errno));
    // Goes from the highest number down so that each target name is already free: .9 was removed
    // above, .8 moves to .9, and last the current file moves to .1. Going upward would overwrite
    // the next file at each step. Gaps in the numbering are skipped.
    for (int k = 8; k >= 0; --k) {
      std::string from = FileName(d, k);
      if (!FileIsExist(from)) continue;
      std::string to = FileName(d, k + 1);
      if (::rename(from.c_str(), to.c_str()) != 0) return errs::Error(ErrnoText("rename", from, errno));
    }
  }
  if (fd_ < 0) {
    std::string n0 = FileName(d, 0);
    // O_APPEND keeps what an earlier run wrote today and puts each write at the end; O_CLOEXEC
    // keeps the descriptor out of programs started by exec.
    int fd = ::open(n0.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return errs::Error(ErrnoText("open", n0, errno));
    fd_ = fd;
    nbytes_ = 0;
    buffer_.clear();
    buffer_.reserve(buffer_size_);
  }
  return {};
}

// Adds one line to the buffer, after RotateFile has made sure of a file. A rotation error also
// goes to stderr, since the log cannot record it, and that line is not kept.
errs::Error EasyFileHandler::Write(std::string_view line) {
  if (auto e = RotateFile()) {
    std::string t = e.Text() + "\n";
    (void)!::write(2, t.data(), t.size());
    return e;
  }
  nbytes_ += static_cast<int64_t>(line.size());
  // Older lines go out first so that the order holds. With a buffer of 1,048,576 bytes holding
  // 1,048,500, a 100-byte line does not fit: the buffer is written and the line starts a new one.
  if (buffer_.size() + line.size() > buffer_size_) {
    if (auto e = WriteAll(fd_, buffer_.data(), buffer_.size())) return e;
    buffer_.clear();
    // A line as large as the buffer gains nothing from it and is written directly.
    if (line.size() >= buffer_size_) return WriteAll(fd_, line.data(), line.size());
  }
  buffer_.append(line);
  return {};
}

// Hands the buffer to the kernel without fsync. The buffer is emptied even if the write fails, so
// the same lines are not tried again.
void EasyFileHandler::Flush() {
  if (fd_ < 0 || buffer_.empty()) return;
  (void)WriteAll(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
}

// ---- EasyLogger ----

EasyLogger::EasyLogger(Options o)
    : require_parse_(o.require_parse),
      log_path_(o.log_path.empty() ? GetCacheDir() : std::move(o.log_path)),
      app_(o.app_name.empty() ? ProgramName() : std::move(o.app_name)),
      clock_(std::move(o.clock)),
      shift_bytes_(o.shift_bytes) {}

// An empty clock_ means the system clock.
std::chrono::system_clock::time_point EasyLogger::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::string EasyLogger::TimeNowStr() const { return FormatTm(LocalTm(Now()), "%Y-%m-%d %H:%M:%S"); }

// The date a number of calendar days back. Day 3 minus 7 gives -4, which mktime turns into the
// 26th when the month before has 30 days. Noon keeps a daylight saving change from moving the
// result to another date, and tm_isdst = -1 leaves it to mktime to find out whether that applies.
std::string EasyLogger::DateDaysAgo(int days) const {
  std::tm tm = LocalTm(Now());
  tm.tm_mday -= days;  // calendar days, normalised by mktime
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  std::tm out{};
  localtime_r(&t, &out);
  return FormatTm(out, "%Y-%m-%d");
}

void EasyLogger::SetLevel(std::string_view level) { level_.store(GetLogLevelInt(level)); }

// Relaxed order is enough because no other data is published through level_.
bool EasyLogger::Enabled(int level) const { return level >= level_.load(std::memory_order_relaxed); }

// Writes one record, or drops it if the level is filtered out. When parsing is required and has
// not happened yet, the message is replaced by a fixed notice on stderr.
void EasyLogger::Output(int level, const std::source_location& loc, const std::string& msg) {
  if (require_parse_ && !parsed_.load()) {
    static const char notice[] = "ERROR: logging before flag.Parse\n";
    (void)!::write(2, notice, sizeof(notice) - 1);
    return;
  }
  if (!Enabled(level)) return;
  // Guards writer_, the cached time and the handler's buffer, and keeps lines from different
  // threads whole and in one order.
  std::lock_guard lk(mu_);
  // Created with the first line that passes the level; until then Flush finds no writer and does
  // nothing.
  if (!writer_) writer_ = std::make_unique<EasyFileHandler>(log_path_, app_, 1 << 20, clock_, shift_bytes_);
  // localtime is costly; the text changes once a second.
  std::time_t now = std::chrono::system_clock::to_time_t(Now());
  if (now != cached_sec_) {
    cached_sec_ = now;
    cached_time_ = FormatTm(LocalTm(Now()), "%Y-%m-%d %H:%M:%S");
  }
  std::string line = Header(level, cached_time_, loc);
  line += ' ';
  line += EscapeControls(msg);
  // Added after the escaping, which would have turned it into text.
  line += '\n';
  (void)writer_->Write(line);
  if (to_stderr_.load()) (void)!::write(2, line.data(), line.size());
}

void EasyLogger::Flush() {
  std::lock_guard lk(mu_);
  if (writer_) writer_->Flush();
}

// Deletes this program's log files older than the history limit, rotated ones included. Names are
// compared as text, which works because year-month-day sorts by time. The limit has no ".log", so
// it sorts before the files of the limit day itself, and those are kept.
void EasyLogger::RemoveHistory() {
  std::string folder = log_path_;
  if (folder.empty()) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof(cwd))) return;
    folder = cwd;
  }
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::string prefix = app_ + "-";
  std::string limit = prefix + DateDaysAgo(history_.load());
  // Names are collected first and removed after closedir, so the directory does not change while
  // it is being read.
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(prefix, 0) == 0 && n.find(".log") != std::string::npos && n < limit) doomed.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : doomed) ::unlink((folder + "/" + n).c_str());
}

// ---- the process-wide logger and its flags ----

namespace {

// The flag set writes into these fields through pointers; until ParseCommandLine runs they hold
// the defaults.
struct FlagValues {
  bool log_to_stderr = false;
  int flush_time = 3;
  int history = 7;
  std::string level = "INFO";
  std::string path;
  std::string debug;
  bool dev = false;
};

FlagValues& Values() {
  // Allocated and not freed, so the pointers held by the flag set stay valid through process exit.
  static FlagValues* v = new FlagValues();
  return *v;
}

// The global logger's periodic flush. Its owner is the process: the exit
// stops and joins it before the last flush.
struct Flusher {
  // mu protects stop, and cv wakes the thread early when stop is set.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
  pid_t pid = 0;  // a forked child has no such thread to join
};

Flusher& TheFlusher() {
  static auto* f = new Flusher();  // outlives the exit handlers, as the logger does
  return *f;
}

// Setting stop under the mutex means the thread cannot miss it between its check and its wait. The
// join is skipped in a forked child, which did not inherit the thread, and on the flusher thread
// itself, which would otherwise wait for its own end.
void StopFlusher() {
  Flusher& f = TheFlusher();
  {
    std::lock_guard lk(f.mu);
    f.stop = true;
  }
  f.cv.notify_all();
  if (f.thread.joinable() && f.pid == ::getpid() && f.thread.get_id() != std::this_thread::get_id())
    f.thread.join();
}

// Runs once, from the static in Global(): builds the logger, registers the exit handler and the
// flags, then starts the flusher.
EasyLogger* MakeGlobal() {
  EasyLogger::Options o;
  // A prefix test: a program whose name starts with "brimocore" gets nothing but the notice from
  // Output until its flags are parsed.
  o.require_parse = ProgramName().rfind("brimocore", 0) == 0;
  auto* l = new EasyLogger(std::move(o));  // lives until the process ends
  // The thread is stopped before the last flush. _Exit does not run this handler, which is why
  // EmitFatal flushes by itself.
  std::atexit([] {
    StopFlusher();
    Global().Flush();
  });
  FlagSet& fs = ProgramFlags();
  FlagValues& v = Values();
  fs.Bool("logToStderr", &v.log_to_stderr, "log to stderr,default false");
  fs.Int("logFlushTime", &v.flush_time, "log flush time interval,default 3 seconds");
  fs.Int("logHistory", &v.history, "log history days,default 7 days");
  fs.String("logLevel", &v.level, "log level[DEBUG,INFO,WARN,ERROR,FATAL,NONE],default INFO level");
  fs.String("logPath", &v.path, "log path,default log to current directory");
  fs.String("deBug", &v.debug, "log path,default log to current directory");
  fs.Bool("d", &v.dev, "log path,default log to current directory");
  // The period is taken now; -logFlushTime later changes nothing.
  std::chrono::seconds period(v.flush_time);
  Flusher& f = TheFlusher();
  // Remembered so that StopFlusher can tell a forked child from the process that owns the thread.
  f.pid = ::getpid();
  // Uses l and not Global(), whose static is still being initialised while this thread starts.
  f.thread = std::thread([l, period, &f] {
    std::unique_lock lk(f.mu);
    // wait_for returns the value of stop: false after a full period, which runs the body, and true
    // once the exit asks for the end.
    while (!f.cv.wait_for(lk, period, [&] { return f.stop; })) {
      // The lock is released during file work, so StopFlusher can set stop without waiting for the
      // disk.
      lk.unlock();
      l->Flush();
      l->RemoveHistory();
      lk.lock();
    }
  });
  return l;
}

// Set up at load, before main.
[[maybe_unused]] EasyLogger& g_loaded = Global();

}  // namespace

FlagSet& ProgramFlags() {
  // Built at first use, so static initialisers may register flags in any order.
  static FlagSet* fs = new FlagSet();
  return *fs;
}

EasyLogger& Global() {
  // The language makes this initialisation run once even if several threads arrive together.
  static EasyLogger* g = MakeGlobal();
  return *g;
}

void ParseCommandLine(int argc, char** argv) {
  // Comes first because building the logger registers the log flags; parsing before that would not
  // know them.
  EasyLogger& g = Global();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto outcome = ProgramFlags().Parse(args, std::cerr);
  if (outcome != FlagSet::Outcome::kOk) {
    std::cerr.flush();
    // Ends without exit handlers, so the parser's message on cerr is flushed by hand just before.
    std::_Exit(FlagSet::ExitCode(outcome));
  }
  const FlagValues& v = Values();
  g.SetLevel(v.level);
  g.SetLogToStderr(v.log_to_stderr);
  g.SetHistory(v.history);
  // Comes last, so level, stderr and history are in place before Output starts to accept lines.
  g.MarkParsed();
}

namespace detail {

// %g keeps six significant digits: 1234567 gives 1.23457e+06.
std::string FloatText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

// A printf-style formatter over typed arguments. It reads flags, width and verb itself and calls
// snprintf only when the argument's kind fits the verb, so a mismatch cannot read wrong data.
// Errors show up in the text: "%d of %d" with the single argument 3 gives "3 of %!d(MISSING)".
std::string Format(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  size_t ai = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone % at the very end is copied as it stands.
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
    // The format ended inside a specifier, as in "%5"; arguments left over are still listed at the
    // end.
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    std::string spec(fmt.substr(i, j - i));  // "%" + flags/width/precision
    char verb = fmt[j];
    i = j;
    if (ai >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[ai++];
    char buf[128];
    // Quotes the text and escapes quotes, backslashes and control bytes; bytes from 0x80 up pass
    // unchanged, so UTF-8 stays readable.
    if (verb == 'q') {
      out += '"';
      for (unsigned char ch : a.text) {
        switch (ch) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            if (ch < 0x20 || ch == 0x7f) {
              std::snprintf(buf, sizeof(buf), "\\x%02x", ch);
              out += buf;
            } else {
              out += static_cast<char>(ch);
            }
        }
      }
      out += '"';
    } else if ((verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'c') &&
               (a.kind == FmtArg::kInt || a.kind == FmtArg::kUint)) {
      // Adds the length modifier that matches the casts below: "%5d" becomes "%5lld". %c takes a
      // plain int and gets none.
      std::string f = spec + (verb == 'c' ? "c" : std::string("ll") + verb);
      if (verb == 'c') {
        std::snprintf(buf, sizeof(buf), f.c_str(), static_cast<int>(a.kind == FmtArg::kInt ? a.i : a.u));
      } else if (a.kind == FmtArg::kInt && verb == 'd') {
        std::snprintf(buf, sizeof(buf), f.c_str(), static_cast<long long>(a.i));
      } else {
        // A negative value in hex or octal appears as its 64-bit two's complement, so -1 with %x
        // gives sixteen f's.
        std::snprintf(buf, sizeof(buf), f.c_str(),
                      a.kind == FmtArg::kInt ? static_cast<unsigned long long>(a.i)
                                             : static_cast<unsigned long long>(a.u));
      }
      out += buf;
    } else if ((verb == 'f' || verb == 'e' || verb == 'g' || verb == 'F') &&
               (a.kind == FmtArg::kFloat || a.kind == FmtArg::kInt || a.kind == FmtArg::kUint)) {
      // Integers are accepted for the float verbs too: %.2f with 3 gives 3.00.
      double v = a.kind == FmtArg::kFloat ? a.f
                 : a.kind == FmtArg::kInt ? static_cast<double>(a.i)
                                          : static_cast<double>(a.u);
      std::snprintf(buf, sizeof(buf), (spec + verb).c_str(), v);
      out += buf;
    } else if (spec.size() > 1 && (verb == 's' || verb == 'v')) {
      // Width (and "-" for left alignment) as printf pads a text.
      bool left = spec.find('-') != std::string::npos;
      // Starts at the first digit that is not zero: "%-8s" gives 8, and "abc" is then followed by
      // five spaces. The width counts bytes, not characters.
      size_t d = spec.find_first_of("123456789");
      size_t width = d == std::string::npos ? 0 : std::strtoul(spec.c_str() + d, nullptr, 10);
      std::string t = a.text;
      if (t.size() < width)
        t = left ? t + std::string(width - t.size(), ' ') : std::string(width - t.size(), ' ') + t;
      out += t;
    } else {
      // Plain %s and %v end here, as does a verb that does not fit the argument's kind; both give
      // the argument's ready-made text.
      out += a.text;
    }
  }
  // Arguments without a verb are shown and not silently lost: "%d" with 1 and 2 gives "1%!(EXTRA
  // 2)".
  if (ai < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = ai; k < args.size(); ++k) {
      if (k > ai) out += ", ";
      out += args[k].text;
    }
    out += ")";
  }
  return out;
}

bool Enabled(int level) { return Global().Enabled(level); }

void Emit(int level, const std::source_location& loc, const std::string& msg) {
  Global().Output(level, loc, msg);
}

// Writes the message and ends the process with status 0, even if the level filtered the line out.
// The flushes are needed because _Exit skips the exit handlers.
void EmitFatal(const std::source_location& loc, const std::string& msg) {
  Global().Output(kFatal, loc, msg);
  Global().Flush();
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace detail

Rare::Rare(int level, std::chrono::milliseconds window, SteadyClock clock)
    : level_(level), window_(window), clock_(std::move(clock)) {}

// Lets one line through per window and counts the rest. With a 10 s window and calls at 0, 3, 6
// and 11 s, the first passes, two are counted, and the last passes with skipped = 2. The window
// runs from the last line let through, so refused calls do not extend it. any_ lets the first call
// pass whatever the clock says.
bool Rare::Allow(uint64_t* skipped) {
  auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  if (any_ && now - last_ < window_) {
    ++skipped_;
    return false;
  }
  if (skipped) *skipped = skipped_;
  any_ = true;
  last_ = now;
  skipped_ = 0;
  return true;
}

void Rare::Write(const std::string& line, std::source_location loc) {
  uint64_t skipped = 0;
  // The level is checked first, so a disabled line neither opens a window nor raises the count.
  if (!detail::Enabled(level_) || !Allow(&skipped)) return;
  // The count goes out as a line of its own, just before the line that was let through.
  if (skipped)
    detail::Emit(level_, loc,
                 Text("left out ", skipped, " more lines like the next one (at most one every ",
                      std::chrono::duration_cast<std::chrono::seconds>(window_).count(), " s)"));
  detail::Emit(level_, loc, line);
}

// Like Write, but puts the count into the line itself. It includes the current call, so after two
// refused calls the line ends in "(3 times)".
void Rare::WriteCounted(const std::string& line, std::source_location loc) {
  uint64_t skipped = 0;
  if (!detail::Enabled(level_) || !Allow(&skipped)) return;
  detail::Emit(level_, loc, Text(line, " (", skipped + 1, " times)"));
}

void Flush() { Global().Flush(); }
std::string GetLogPath() { return Global().LogPath(); }

}  // namespace elog
