/*
 * Maps a seed text to one of twelve fixed colours: the text is hashed, the hash modulo 12 picks
 * the palette entry, and the entry is given out as a QColor or as a JSON record. The same seed
 * therefore gets the same colour in every run. Colours stored in a record are read and judged
 * separately, and choosing between the two is left to the caller.
 */
#include "app/utils/nodes/NodeColors.h"

#include <cmath>

namespace nodes {

namespace {
// The order matters: moving an entry changes the colour of existing seeds. The size must match the
// modulus in seedIndex.
constexpr quint32 kPalette[12] = {0x3E2723, 0x4A332D, 0x5D4037, 0x6D4C41, 0x8D6E63, 0x2F2A28,
                                  0x4E4540, 0x7A4A3B, 0x9E5050, 0xB45A5A, 0xC26A6A, 0x704C5E};
constexpr quint32 low(quint32 v, int bits) { return v & ((1u << bits) - 1u); }

bool isByte(const Json& v) {
  if (!v.is_number_integer()) return false;
  const qint64 n = v.get<qint64>();
  return n >= 0 && n <= 255;
}
}  // namespace

quint32 seedHash(const QString& seed) {
  quint32 h = 0;
  for (QChar c : seed) {
    const quint32 u = c.unicode();
    h = low(h + u, 29);
    // Masking before multiplying keeps the product in range: 19 bits times 1024 (10 bits) stays
    // below 2^29. The 26 and 14 bit masks further down do the same for 8 and 32768.
    h = low(h + low(h, 19) * 1024u, 29);
    h ^= h >> 6;
  }
  h = low(h + low(h, 26) * 8u, 29);
  h ^= h >> 11;
  h = low(h + low(h, 14) * 32768u, 29);
  return h;
}

int seedIndex(const QString& seed) { return int(seedHash(seed) % 12u); }

QColor customNodeColorFromSeed(const QString& seed) {
  return QColor(QRgb(0xFF000000u | kPalette[seedIndex(seed)]));
}

Json customNodeRgbFromSeed(const QString& seed) {
  const QColor c = customNodeColorFromSeed(seed);
  return Json{{"c1", c.red()}, {"c2", c.green()}, {"c3", c.blue()}};
}

std::optional<QColor> _storedRgbColor(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  for (const char* k : {"c1", "c2", "c3"}) {
    auto it = record.find(k);
    if (it == record.end() || !isByte(*it)) return std::nullopt;
  }
  return QColor(int(record["c1"].get<qint64>()), int(record["c2"].get<qint64>()),
                int(record["c3"].get<qint64>()));
}

bool _isFriendlyCustomNodeColor(const QColor& color) {
  const double r = color.red() / 255.0, g = color.green() / 255.0, b = color.blue() / 255.0;
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const double value = mx;
  const double saturation = mx == 0 ? 0 : (mx - mn) / mx;
  double hue = 0;
  const double d = mx - mn;
  if (d > 0) {
    if (mx == r)
      hue = 60 * std::fmod((g - b) / d, 6.0);
    else if (mx == g)
      hue = 60 * ((b - r) / d + 2);
    else
      hue = 60 * ((r - g) / d + 4);
    // fmod keeps the sign, so a red leaning to blue comes out negative: -20 becomes 340. Greys
    // skip the block and keep hue 0.
    if (hue < 0) hue += 360;
  }
  if (hue >= 75 && hue <= 215) return false;
  if (value > 0.82) return false;
  if (saturation > 0.72 && value > 0.62) return false;
  return true;
}

QString colorText(const QColor& c) { return c.name(QColor::HexRgb); }

}  // namespace nodes
