// IP range arithmetic behind the routing rules: lists of addresses, ranges
// and CIDR blocks to include, minus lists to exclude, turned into the fewest
// CIDR blocks that cover exactly what remains.
//
// Item forms: "10.0.0.0/8" (host bits cleared), "10.1.2.3", "10.0.0.1-10.0.0.6".
// Items are not trimmed; an item of no known form is skipped silently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cip {

// included items + included domain addresses, minus excluded items and
// excluded domain addresses. The result holds CIDR texts, IPv4 first, each
// family ascending; an empty result is an empty list.
std::vector<std::string> GetRoutes(const std::vector<std::string>& include,
                                   const std::vector<std::string>& includeDomains,
                                   const std::vector<std::string>& exclude,
                                   const std::vector<std::string>& excludeDomains);

// Same on texts of items joined by ","; the blocks joined by ",".
std::string FormatDedu(std::string_view included, std::string_view excluded);

// IPv4 value of an address text (IPv4-mapped counts as its IPv4 part),
// clamped to [16777216 (1.0.0.0), 4294967295]; no IPv4 form counts as 0
// before the clamp.
int64_t IpToInt(std::string_view ip);
// Dotted text of the low 32 bits.
std::string IntToIp(int64_t v);

}  // namespace cip
