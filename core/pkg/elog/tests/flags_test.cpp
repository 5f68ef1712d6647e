/*
 * Checks parsing on a small flag set of its own, then the usage text of the program's set, which
 * is printed but not parsed. Each table row holds the words, the expected outcome and the values
 * expected in the three targets. Those values are compared only when parsing succeeds; otherwise
 * the test looks for usage text in the error stream.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "pkg/elog/flags.h"

namespace {

TEST(Flags, ParseOutcomesAndValues) {
  struct Case {
    std::vector<std::string> args;
    elog::FlagSet::Outcome outcome;
    bool b;
    int n;
    std::string s;
  };
  using O = elog::FlagSet::Outcome;
  const Case cases[] = {
      {{}, O::kOk, false, 3, "INFO"},
      {{"-b", "-n", "7", "-s=WARN"}, O::kOk, true, 7, "WARN"},
      {{"--n=9", "-b=false"}, O::kOk, false, 9, "INFO"},
      {{"-n", "+4", "rest", "-b"}, O::kOk, false, 4, "INFO"},  // stops at the first non-flag
      {{"--", "-b"}, O::kOk, false, 3, "INFO"},
      {{"-h"}, O::kHelp, false, 3, "INFO"},
      {{"-help"}, O::kHelp, false, 3, "INFO"},
      {{"-nope"}, O::kError, false, 3, "INFO"},
      {{"-n", "x"}, O::kError, false, 3, "INFO"},
      {{"-n"}, O::kError, false, 3, "INFO"},
      {{"-b=maybe"}, O::kError, false, 3, "INFO"},
      {{"-n=99999999999"}, O::kError, false, 3, "INFO"},
      {{"---b"}, O::kError, false, 3, "INFO"},
  };
  for (const auto& c : cases) {
    // New targets and a new set for each row keep values from carrying over; rows that leave a
    // flag out expect these starting values.
    bool b = false;
    int n = 3;
    std::string s = "INFO";
    elog::FlagSet fs;
    fs.Bool("b", &b, "a switch");
    fs.Int("n", &n, "a number");
    fs.String("s", &s, "a text");
    std::ostringstream err;
    auto got = fs.Parse(c.args, err);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(got, c.outcome) << name;
    if (got == O::kOk) {
      EXPECT_EQ(b, c.b) << name;
      EXPECT_EQ(n, c.n) << name;
      EXPECT_EQ(s, c.s) << name;
    } else {
      EXPECT_NE(err.str().find("-n"), std::string::npos) << "usage printed for " << name;
    }
  }
  EXPECT_EQ(elog::FlagSet::ExitCode(O::kError), 2);
  EXPECT_EQ(elog::FlagSet::ExitCode(O::kHelp), 0);
}

TEST(Flags, ProgramFlagsHoldTheLoggerFlags) {
  std::ostringstream out;
  elog::ProgramFlags().PrintUsage(out);
  // "-d" needs its newline because "-d" alone would also match "-deBug"; the newline directly
  // follows the name only for a switch, which prints no type word.
  for (const char* f :
       {"-logToStderr", "-logFlushTime", "-logHistory", "-logLevel", "-logPath", "-deBug", "-d\n"})
    EXPECT_NE(out.str().find(f), std::string::npos) << f;
}

}  // namespace
