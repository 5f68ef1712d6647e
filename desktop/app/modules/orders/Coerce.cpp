/*
 * Converts JSON values of uncertain type: numbers are converted directly, other values go through
 * their text form, and a failed parse ends in 0.
 */
#include "app/modules/orders/Coerce.h"

#include <QLocale>

namespace orders {

QString textOr(const Json& m, const char* key, const QString& fallback) {
  if (!m.is_object()) return fallback;
  auto it = m.find(key);
  return it == m.end() || it->is_null() ? fallback : textOf(*it);
}

qint64 _asInt(const Json& v) {
  if (v.is_number_unsigned()) {
    // Tested before is_number_integer, which is also true for unsigned values; larger ones are
    // capped at the qint64 maximum.
    const quint64 u = v.get<quint64>();
    return u > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(u);
  }
  if (v.is_number_integer()) return v.get<qint64>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return 0;
    // Out of range truncates to the nearest representable bound.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<qint64>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<qint64>::min();
    // In range by now, so the cast is defined: -2.9 gives -2.
    return qint64(d);
  }
  bool ok = false;
  const qint64 n = textOf(v).toLongLong(&ok);
  return ok ? n : 0;
}

double _toDouble(const Json& v) {
  if (v.is_number()) return v.get<double>();
  bool ok = false;
  const double d = textOf(v).trimmed().toDouble(&ok);
  return ok && std::isfinite(d) ? d : 0.0;
}

}  // namespace orders
