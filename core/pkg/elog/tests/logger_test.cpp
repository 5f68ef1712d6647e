/*
 * Drives the logger end to end: lines go in through Output or Rare, Flush pushes them out, and the
 * files on disk are then compared with the expected text. The fixture gives each test its own
 * folder and a clock it sets by hand, so dates, day switches and history limits are exact. Tests
 * on the fixture check level filtering, escaping, shifting of full files and removal of old days.
 * The last two use the process-wide logger instead, whose folder may hold lines from earlier runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/elog/elog.h"
#include "pkg/elog/escape.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// A file that is missing or cannot be opened gives an empty string, so a find on the result fails
// the test instead of throwing.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Local time point for a given date and time of day.
system_clock::time_point At(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Lets mktime work out whether summer time applies; a fixed 0 would shift summer dates by an
  // hour.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test programs running side by side out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("elog-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<elog::EasyLogger> Make(int64_t shift = elog::EasyFileHandler::kShiftBytes) {
    elog::EasyLogger::Options o;
    o.log_path = dir_.string();
    o.app_name = "brimocore.exe";
    // Read again at each call, so assigning now_ moves the logger's time. The logger must not
    // outlive the fixture, whose this it holds.
    o.clock = [this] { return now_; };
    o.shift_bytes = shift;
    return std::make_unique<elog::EasyLogger>(std::move(o));
  }
  // k is the copy number: 0 gives the file being written, 1 gives the same name with ".1" at the
  // end.
  fs::path File(const std::string& date, int k = 0) {
    std::string n = "brimocore.exe-" + date + ".log";
    if (k) n += "." + std::to_string(k);
    return dir_ / n;
  }

  fs::path dir_;
  system_clock::time_point now_ = At(2026, 12, 14, 17, 21, 5);
};

TEST_F(LoggerTest, LevelFilterAndHeader) {
  struct Case {
    std::string level;
    std::vector<int> written;
  };
  const Case cases[] = {
      {"WARN", {elog::kWarn, elog::kError, elog::kFatal}},
      {"warn", {elog::kInfo, elog::kWarn, elog::kError, elog::kFatal}},  // not a level name: INFO
      {"DEBUG", {elog::kDebug, elog::kInfo, elog::kWarn, elog::kError, elog::kFatal}},
      {"NONE", {}},
  };
  // Each level starts with an empty folder, otherwise lines of the case before would be read as
  // its own.
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto l = Make();
    l->SetLevel(c.level);
    // Taken once, so that the written headers and the expected text carry the same line number.
    auto loc = std::source_location::current();
    for (int lv = elog::kDebug; lv <= elog::kFatal; ++lv) l->Output(lv, loc, "m" + std::to_string(lv));
    l->Flush();
    // NONE may leave no file at all, which counts the same as an empty one.
    std::string got = fs::exists(File("2026-12-14")) ? ReadFile(File("2026-12-14")) : "";
    std::string want;
    for (int lv : c.written)
      want += "[" + elog::GetLogLevelString(lv) +
              "][2026-12-14 17:21:05][file:logger_test.cpp line:" + std::to_string(loc.line()) + "] m" +
              std::to_string(lv) + "\n";
    EXPECT_EQ(got, want) << c.level;
  }
}

// Texts from outside (a client's log record, a server's answer, a command's
// output) cannot end the line or forge another one, and keep the header.
TEST_F(LoggerTest, ControlCharactersAreEscapedInTheLine) {
  struct Case {
    std::string msg, want;
  };
  // Two literals need care: the one with a NUL gives its length (3 + 1 + 5 = 9), as it would end
  // at the NUL otherwise, and "nel" is split because \x85 followed by c would be read as one
  // longer hex number. U+00A0 is the first code point past the escaped range that ends at U+009F,
  // and a lone \xc2 at the end passes through unchanged.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\n[INFO][2026-01-01 00:00:00][file:x.cpp line:1] fake line",
       "a\\n[INFO][2026-01-01 00:00:00][file:x.cpp line:1] fake line"},
      {"cr\rlf\r\nend", "cr\\rlf\\r\\nend"},
      {std::string("nul\0after", 9), "nul\\x00after"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"del\x7f bs\b ff\f vt\v", "del\\x7f bs\\x08 ff\\x0c vt\\x0b"},
      {"tab\tstays", "tab\tstays"},
      {"C:\\Users\\a\\n.txt", "C:\\Users\\a\\n.txt"},  // backslashes as they are
      {"nel\xc2\x85"
       "csi\xc2\x9bok\xc2\xa0",
       "nel\\u0085csi\\u009bok\xc2\xa0"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"\xe4\xb8\xad\xe6\x96\x87 \xe2\x80\x94",
       "\xe4\xb8\xad\xe6\x96\x87 \xe2\x80\x94"},  // other UTF-8 unchanged
      {"cut\xc2", "cut\xc2"},
  };
  auto l = Make();
  auto loc = std::source_location::current();
  std::string want;
  // Each text is checked twice: through EscapeControls alone, and in the log file, where the whole
  // content must match at the end.
  for (const auto& c : cases) {
    EXPECT_EQ(elog::EscapeControls(c.msg), c.want);
    l->Output(elog::kInfo, loc, c.msg);
    want += "[INFO][2026-12-14 17:21:05][file:logger_test.cpp line:" + std::to_string(loc.line()) + "] " +
            c.want + "\n";
  }
  l->Flush();
  EXPECT_EQ(ReadFile(File("2026-12-14")), want);
}

TEST_F(LoggerTest, UnknownCallSiteAndLevelNames) {
  EXPECT_EQ(elog::Header(elog::kWarn, "T", std::source_location()), "[WARN][T][file:??? line:1]");
  EXPECT_EQ(elog::GetLogLevelString(42), "INFO");
  EXPECT_EQ(elog::GetLogLevelInt("NONE"), 6);
  EXPECT_EQ(elog::GetLogLevelInt("Error"), 2);
}

TEST_F(LoggerTest, DaySwitchClosesFirstFile) {
  auto l = Make();
  now_ = At(2026, 12, 14, 23, 59, 59);
  l->Output(elog::kInfo, std::source_location::current(), "before");
  now_ = At(2026, 12, 15, 0, 0, 0);
  l->Output(elog::kInfo, std::source_location::current(), "after");
  // The first file is complete without a flush: the switch wrote it out.
  std::string first = ReadFile(File("2026-12-14"));
  EXPECT_NE(first.find("before"), std::string::npos);
  EXPECT_EQ(first.find("after"), std::string::npos);
  l->Flush();
  EXPECT_NE(ReadFile(File("2026-12-15")).find("after"), std::string::npos);
}

TEST_F(LoggerTest, ShiftAfterThresholdExceeded) {
  // Leftover copies 1 and 9 of the day: 9 is dropped, 1..8 move up.
  std::ofstream(File("2026-12-14", 1)) << "old1";
  // There is no copy 8 to take its place, so after the shift number 9 must be gone.
  std::ofstream(File("2026-12-14", 9)) << "old9";
  auto l = Make(100);
  std::string msg(60, 'x');
  l->Output(elog::kInfo, std::source_location::current(), msg);  // ~110 bytes: over 100
  l->Output(elog::kInfo, std::source_location::current(), "next");
  l->Flush();
  EXPECT_NE(ReadFile(File("2026-12-14", 1)).find(msg), std::string::npos);
  EXPECT_EQ(ReadFile(File("2026-12-14", 2)), "old1");
  EXPECT_FALSE(fs::exists(File("2026-12-14", 9)));
  std::string cur = ReadFile(File("2026-12-14"));
  EXPECT_NE(cur.find("next"), std::string::npos);
  EXPECT_EQ(cur.find(msg), std::string::npos);
}

// The limit is the size of one line. After "a" the file holds exactly that much, which is not over
// it, so "b" still goes into the same file; the total is then twice the limit, yet no shift
// follows until another write.
TEST_F(LoggerTest, ExactlyThresholdDoesNotShift) {
  // Has the size of the lines written below only while the line numbers in their headers have
  // equally many digits.
  std::string line =
      elog::Header(elog::kInfo, "2026-12-14 17:21:05", std::source_location::current()) + " a\n";
  auto l = Make(static_cast<int64_t>(line.size()));
  l->Output(elog::kInfo, std::source_location::current(), "a");
  l->Output(elog::kInfo, std::source_location::current(), "b");
  l->Flush();
  EXPECT_FALSE(fs::exists(File("2026-12-14", 1)));
}

// The 151 bytes already there exceed the limit of 100 but are not counted: a new logger counts
// only what it writes itself.
TEST_F(LoggerTest, RestartAppendsAndCountsFromZero) {
  std::ofstream(File("2026-12-14")) << std::string(150, 'p') << "\n";
  auto l = Make(100);
  l->Output(elog::kInfo, std::source_location::current(), "one");
  l->Flush();
  EXPECT_FALSE(fs::exists(File("2026-12-14", 1)));
  std::string got = ReadFile(File("2026-12-14"));
  // rfind from position 0 is a starts-with test: the old content must still come first.
  EXPECT_EQ(got.rfind(std::string(150, 'p'), 0), 0u);
  EXPECT_NE(got.find("one"), std::string::npos);
}

// With today at 12-14 and 7 days kept, 12-07 stays and 12-06 goes, its numbered copy included.
// Another program's log and a different extension are left alone, however old.
TEST_F(LoggerTest, HistoryRemoval) {
  for (const char* n :
       {"brimocore.exe-2026-12-06.log", "brimocore.exe-2026-12-06.log.3", "brimocore.exe-2026-12-07.log",
        "brimocore.exe-2026-12-13.log", "other-2026-01-01.log", "brimocore.exe-2026-01-01.txt"})
    std::ofstream(dir_ / n) << "x";
  auto l = Make();
  l->Output(elog::kInfo, std::source_location::current(), "today");
  l->Flush();
  l->RemoveHistory();  // default 7 days
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  // Directory order is unspecified, so sort before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"brimocore.exe-2026-01-01.txt", "brimocore.exe-2026-12-07.log",
                                            "brimocore.exe-2026-12-13.log", "brimocore.exe-2026-12-14.log",
                                            "other-2026-01-01.log"}));
  // Zero days keeps today's file only; even yesterday's goes.
  l->SetHistory(0);
  l->RemoveHistory();
  EXPECT_TRUE(fs::exists(File("2026-12-14")));
  EXPECT_FALSE(fs::exists(File("2026-12-13")));
}

// The logger does not create missing parent folders. Without a clock in the options the file date
// is not known here, so only the folder is checked.
TEST_F(LoggerTest, UnwritableFolderLosesLineOnly) {
  elog::EasyLogger::Options o;
  o.log_path = (dir_ / "missing" / "deeper").string();
  o.app_name = "x";
  elog::EasyLogger l(std::move(o));
  l.Output(elog::kInfo, std::source_location::current(), "lost");  // error text to stderr, no crash
  l.Flush();
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST(LoggerGlobal, TestProgramsKeepLinesAndFormatVerbs) {
  // This test program never parses a command line: its lines are written.
  std::string path = elog::GetLogPath();
  EXPECT_FALSE(path.empty());
  EXPECT_EQ(elog::detail::Format(
                "a %d %5.2f %q %v %x %s|%-4s|",
                std::vector<elog::detail::FmtArg>{
                    elog::detail::MakeArg(-3), elog::detail::MakeArg(3.14159), elog::detail::MakeArg("q\"x"),
                    elog::detail::MakeArg(true), elog::detail::MakeArg(255),
                    elog::detail::MakeArg(std::string("s")), elog::detail::MakeArg("ab")}),
            "a -3  3.14 \"q\\\"x\" true ff s|ab  |");
  // A verb without an argument is marked in the text instead of failing the call.
  EXPECT_EQ(elog::detail::Format("%d %d", {elog::detail::MakeArg(1)}), "1 %!d(MISSING)");
}

// Both limiters write at 0, 10 and 25 s. At 10 s plain reports the 2 + 4 = 6 hits it dropped, then
// its line; counted puts 7 in its line, as it includes the current hit. At 25 s the same gives 2
// and 3.
TEST(LoggerGlobal, RareLinesKeepTheirTextAndCountWhatWasLeftOut) {
  auto now = steady_clock::time_point() + hours(1);
  auto clock = [&] { return now; };
  elog::Rare plain(elog::kWarn, seconds(10), clock), counted(elog::kWarn, seconds(10), clock);
  // Marks the lines of this run, since the log folder is shared with earlier ones.
  std::string tag = "rare-" + std::to_string(::getpid()) + " ";
  // (seconds since the start, hits at that moment)
  const std::pair<int, int> steps[] = {{0, 3}, {5, 4}, {10, 1}, {11, 2}, {25, 1}};
  for (auto [at, hits] : steps) {
    now = steady_clock::time_point() + hours(1) + seconds(at);
    for (int i = 0; i < hits; ++i) {
      plain.Write(tag + "write channel full");
      counted.WriteCounted(tag + "limit reached");
    }
  }
  elog::Flush();
  std::string lines;
  for (const auto& e : fs::directory_iterator(elog::GetLogPath())) {
    std::istringstream in(ReadFile(e.path()));
    // The "left out" lines carry no tag, so they are accepted only after a tagged line was seen in
    // the same file.
    bool ours = false;  // lines of earlier runs come before
    for (std::string line; std::getline(in, line);) {
      auto at = line.find(tag);
      ours |= at != std::string::npos;
      if (at != std::string::npos)
        lines += line.substr(at + tag.size()) + "\n";
      else if (ours && line.find("more lines like the next one") != std::string::npos)
        lines += line.substr(line.find("left out")) + "\n";
    }
  }
  EXPECT_EQ(lines,
            "write channel full\n"
            "limit reached (1 times)\n"
            "left out 6 more lines like the next one (at most one every 10 s)\n"
            "write channel full\n"
            "limit reached (7 times)\n"
            "left out 2 more lines like the next one (at most one every 10 s)\n"
            "write channel full\n"
            "limit reached (3 times)\n");
}

}  // namespace
