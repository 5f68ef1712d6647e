// String helpers of the core (ASCII only: texts of commands, URLs, settings).
#pragma once

#include <string>
#include <string_view>

namespace strs {

// The six ASCII white-space characters (what isspace takes in the C locale).
inline constexpr std::string_view kSpace = " \t\n\r\v\f";
// Blanks and line ends only, for readers that keep \v and \f.
inline constexpr std::string_view kSpaceTabCrLf = " \t\r\n";

// Drops every leading and trailing character of `set`.
std::string_view TrimView(std::string_view s, std::string_view set = kSpace);
inline std::string Trim(std::string_view s, std::string_view set = kSpace) {
  return std::string(TrimView(s, set));
}

std::string Lower(std::string_view s);
std::string Upper(std::string_view s);

}  // namespace strs
