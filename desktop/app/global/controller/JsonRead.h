// Lenient reads of service maps: numbers may come as numbers or numeric
// texts; a boolean counts only when it is the JSON true.
#pragma once

#include <QString>
#include <QVariant>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/utils/text/JsonText.h"

namespace ctl {

using Json = nlohmann::ordered_json;

// The value as text, in the client's one text form of JSON values.
inline QString jtext(const Json& v) { return ::text::jsonText(v); }

// The member, or null when the map lacks it (or is no map).
inline Json jget(const Json& m, const char* key) {
  if (!m.is_object()) return Json();
  auto it = m.find(key);
  return it == m.end() ? Json() : *it;
}

inline bool jhas(const Json& m, const char* key) { return m.is_object() && m.contains(key); }

inline bool jtrue(const Json& m, const char* key) {
  const Json v = jget(m, key);
  return v.is_boolean() && v.get<bool>();
}

// A number unchanged, a text parsed as a number (0 when it does not parse), anything else 0.
inline double safeNum(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    bool ok = false;
    const double d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
    return ok && std::isfinite(d) ? d : 0;
  }
  return 0;
}

// A grant or switch value: numeric with the given integer part, or the given text.
inline bool numOrText(const Json& v, int want) {
  if (v.is_null()) return false;
  if (v.is_number()) return std::trunc(v.get<double>()) == want;
  return jtext(v).trimmed() == QString::number(want);
}

QVariant toVariant(const Json& v);
Json fromVariant(const QVariant& v);

}  // namespace ctl
