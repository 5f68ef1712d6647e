#include "app/modules/orders/Coerce.h"

#include <QLocale>

namespace orders {

QString textOf(const Json& v) {
  if (v.is_null()) return QString();
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) return QString::number(v.get<quint64>());
    return QString::number(v.get<qint64>());
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return QString::number(qint64(d));
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
  }
  if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
  return QString::fromStdString(v.dump());
}

qint64 _asInt(const Json& v) {
  if (v.is_number_unsigned()) {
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
