// A small command-line flag parser with the usual single-dash syntax:
// "-name value", "-name=value", "--name"; a boolean flag alone means true.
// Parsing stops at the first word that is not a flag, or after "--".
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace elog {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  void Bool(std::string name, bool* target, std::string usage);
  void Int(std::string name, int* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage);

  // Sets the targets; on kHelp/kError the usage (and the error) went to err.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);
  void PrintUsage(std::ostream& out) const;
  const std::vector<std::string>& Rest() const { return rest_; }

  // Exit code of an outcome: 0 for kOk and kHelp, 2 for kError.
  static int ExitCode(Outcome o) { return o == Outcome::kError ? 2 : 0; }

 private:
  struct Flag {
    std::string name, usage, def;
    bool is_bool;
    std::function<bool(std::string_view)> set;
  };
  const Flag* Find(std::string_view name) const;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// The logger's seven flags, registered on the program's flag set.
FlagSet& ProgramFlags();

}  // namespace elog
