// Colours of custom nodes and node entries: one of 12 dark palette colours
// picked by a hash of a seed text, or a stored colour when it is friendly.
#pragma once

#include <QColor>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace nodes {

using Json = nlohmann::ordered_json;

// The seed hash over the UTF-16 code units (29-bit arithmetic).
quint32 seedHash(const QString& seed);
int seedIndex(const QString& seed);

QColor customNodeColorFromSeed(const QString& seed);
// {"c1": red, "c2": green, "c3": blue} of the seed colour.
Json customNodeRgbFromSeed(const QString& seed);
// The record's "c1".."c3" when all are integers 0..255 (never texts or fractions).
std::optional<QColor> _storedRgbColor(const Json& record);
// False for greens to blues (hue 75..215), very light, or bright and saturated colours.
bool _isFriendlyCustomNodeColor(const QColor& color);

// "#rrggbb", the form node entries carry.
QString colorText(const QColor& c);

}  // namespace nodes
