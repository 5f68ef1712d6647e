// The one test of a domain name the core accepts from outside (rule lists,
// look-ups): labels of 1..63 letters, digits, '-' or '_', joined by dots,
// at most 253 in all, not starting with '.' or '-'; one trailing dot (the
// root) is allowed.
#pragma once

#include <string_view>

namespace base {

bool IsDomainName(std::string_view s);

}  // namespace base
