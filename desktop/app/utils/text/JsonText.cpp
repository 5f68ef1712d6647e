/*
 * Maps a JSON value to text by switching on its stored type, so that numbers keep their exact
 * digits; jsonString is the strict counterpart that accepts texts only.
 */
#include "app/utils/text/JsonText.h"

#include <QLocale>
#include <cmath>

namespace text {

QString jsonText(const nlohmann::ordered_json& v, Whole whole) {
  using J = nlohmann::ordered_json;
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded: return {};
    case J::value_t::string: return QString::fromStdString(v.get_ref<const std::string&>());
    case J::value_t::boolean: return v.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case J::value_t::number_integer: return QString::number(v.get<qint64>());
    // Kept apart from the signed case: read as qint64, 18446744073709551615 would come out as -1.
    case J::value_t::number_unsigned: return QString::number(v.get<quint64>());
    case J::value_t::number_float: {
      const double d = v.get<double>();
      // Within this bound the cast to qint64 is exact. -0.0 also passes, loses its sign in the
      // cast and gives "0.0".
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
        const QString digits = QString::number(qint64(d));
        return whole == Whole::Plain ? digits : digits + ".0";
      }
      return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    // The default error handler would throw on broken UTF-8.
    default: return QString::fromStdString(v.dump(-1, ' ', false, J::error_handler_t::replace));
  }
}

QString jsonString(const nlohmann::ordered_json& v) {
  return v.is_string() ? QString::fromStdString(v.get_ref<const std::string&>()) : QString();
}

}  // namespace text
