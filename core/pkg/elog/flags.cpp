/*
 * Turns command-line words into typed variables. Registering a flag stores its name, usage, the
 * target's current value as default text, and a setter holding the caller's pointer. Parse looks
 * up each flag word among these entries and hands the value text to the setter, which converts it,
 * writes the target and returns false on failure. Flags must therefore be registered before Parse,
 * and their targets must still exist when it runs.
 */
#include "pkg/elog/flags.h"

#include <algorithm>
#include <charconv>

namespace elog {

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back(
      {std::move(name), std::move(usage), *target ? "true" : "false", true, [target](std::string_view v) {
         static const std::string_view yes[] = {"1", "t", "T", "true", "TRUE", "True"};
         static const std::string_view no[] = {"0", "f", "F", "false", "FALSE", "False"};
         if (std::find(std::begin(yes), std::end(yes), v) != std::end(yes)) return *target = true, true;
         if (std::find(std::begin(no), std::end(no), v) != std::end(no)) return *target = false, true;
         return false;
       }});
}

void FlagSet::Int(std::string name, int* target, std::string usage) {
  flags_.push_back(
      {std::move(name), std::move(usage), std::to_string(*target), false, [target](std::string_view v) {
         int out = 0;
         const char* b = v.data();
         const char* e = b + v.size();
         // from_chars accepts a minus but no plus, so "+4" is passed on as "4".
         if (b != e && *b == '+') ++b;
         auto [p, ec] = std::from_chars(b, e, out);
         // Leftover text ("7x") and a value beyond int (99999999999) both fail here, before the
         // target is touched.
         if (v.empty() || ec != std::errc() || p != e) return false;
         *target = out;
         return true;
       }});
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), *target, false, [target](std::string_view v) {
                      *target = std::string(v);
                      return true;
                    }});
}

// The result points into flags_, so registering another flag may invalidate it; of two flags with
// one name the first wins.
const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage:\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out << "  -" << f->name;
    if (!f->is_bool)
      out << (f->def.empty() || f->def.find_first_not_of("-0123456789") == std::string::npos ? " int"
                                                                                             : " string");
    out << "\n    \t" << f->usage;
    // An int default of 3 is shown as (default "3"); empty, false and 0 are left out.
    if (!f->def.empty() && f->def != "false" && f->def != "0")
      out << " (default " << (f->is_bool ? f->def : "\"" + f->def + "\"") << ")";
    out << "\n";
  }
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  rest_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      rest_.assign(args.begin() + i, args.end());
      return Outcome::kOk;
    }
    int dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      rest_.assign(args.begin() + i + 1, args.end());
      return Outcome::kOk;
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      err << "bad flag syntax: " << a << "\n";
      PrintUsage(err);
      return Outcome::kError;
    }
    std::string_view name = body, value;
    bool has_value = false;
    // Only the first '=' splits: "-s=a=b" gives "a=b", and "-s=" gives an empty value instead of
    // taking the next word.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const Flag* f = Find(name);
    if (!f) {
      if (name == "h" || name == "help") {
        PrintUsage(err);
        return Outcome::kHelp;
      }
      err << "flag provided but not defined: -" << name << "\n";
      PrintUsage(err);
      return Outcome::kError;
    }
    if (f->is_bool) {
      // A switch does not take the next word: "-b false" sets true, and parsing stops at "false".
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) {
        err << "flag needs an argument: -" << name << "\n";
        PrintUsage(err);
        return Outcome::kError;
      }
      // Taken even if it starts with a dash: "-s -b" sets s to "-b".
      value = args[++i];
    }
    // Flags set earlier on the line keep their new values if this one fails.
    if (!f->set(value)) {
      err << "invalid value \"" << value << "\" for flag -" << name << ": parse error\n";
      PrintUsage(err);
      return Outcome::kError;
    }
  }
  return Outcome::kOk;
}

}  // namespace elog
