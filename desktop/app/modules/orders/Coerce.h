// Lenient reads of the loosely typed numbers in order and redeem replies.
#pragma once

#include <QString>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/utils/text/JsonText.h"

namespace orders {

using Json = nlohmann::ordered_json;

// The text form of a value, a whole number without ".0" (amounts, counts, ids).
inline QString textOf(const Json& v) { return text::jsonText(v, text::Whole::Plain); }

// The text form of a map's member; fallback when the map lacks it or it is null.
QString textOr(const Json& m, const char* key, const QString& fallback = QString());

// An integer unchanged, another number truncated toward zero, anything else
// parsed from its text form; 0 when that is no integer.
qint64 _asInt(const Json& v);

// A number as a double, anything else parsed from its text form; 0.0 when it does not parse.
double _toDouble(const Json& v);

}  // namespace orders
