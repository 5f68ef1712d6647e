// Lenient reads of the loosely typed numbers in order and redeem replies.
#pragma once

#include <QString>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace orders {

using Json = nlohmann::ordered_json;

// The text form of any value: null gives "", a text itself, a number its decimal text.
QString textOf(const Json& v);

// An integer unchanged, another number truncated toward zero, anything else
// parsed from its text form; 0 when that is no integer.
qint64 _asInt(const Json& v);

// A number as a double, anything else parsed from its text form; 0.0 when it does not parse.
double _toDouble(const Json& v);

}  // namespace orders
