/*
 * Trims by slicing the view, without a copy, and changes case by ASCII range tests, so the locale
 * plays no part and bytes above 127 stay as they are.
 */
#include "base/strs.h"

namespace strs {

std::string_view TrimView(std::string_view s, std::string_view set) {
  auto b = s.find_first_not_of(set);
  // Without this return, substr would throw on a start of npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string Upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

}  // namespace strs
