// Built-in entries of the VPN controller: the two routing modes, the
// automatic and random entries and the stand-by country table.
#pragma once

#include <nlohmann/json.hpp>

namespace ctl {

using Json = nlohmann::ordered_json;

// [{"name", "type": 1, "value", "def", "content", "rule": []}] for 9999 and 9998.
const Json& gRoute();
// code "rand": "自動匹配最快網絡(不含自訂)" / "Automatic (excluding custom)" / "Авто (без правил)".
Json autoEntry();
// code "rand" named "隨機" / "Random" / "Случайно".
Json randomEntry();
// The 30 countries in table order.
const Json& countryTable();

}  // namespace ctl
