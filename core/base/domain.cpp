/*
 * Checks a name in one pass, counting the characters of the current label; a dot that finds the
 * count at zero marks an empty label, as in "a..b".
 */
#include "base/domain.h"

#include <cstddef>

namespace base {

bool IsDomainName(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.front() == '-') return false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

}  // namespace base
