/*
 * Prepares text for log lines through a fixed chain of replacements, and removes repeats from
 * lists.
 */
#include "app/utils/text/Text.h"

#include <QRegularExpression>

namespace text {

QString shortText(const QString& text, int limit) {
  static const QRegularExpression url(R"(https?://\S*)");
  static const QRegularExpression lookup(R"(Failed host lookup: '[A-Za-z0-9._\-]*')");
  static const QRegularExpression ws(R"(\s+)");
  QString t = text;
  // Replacing comes before cutting, so that the cut cannot leave half a URL in the result.
  t.replace(url, "<url>");
  t.replace(lookup, "Failed host lookup");
  t.replace(ws, " ");
  t = t.trimmed();
  // The dots come on top, so a cut result has limit + 3 characters.
  if (t.size() > limit) t = t.left(limit) + "...";
  return t;
}

QStringList dedupe(const QStringList& in) {
  QStringList out;
  for (const QString& s : in)
    if (!s.isEmpty() && !out.contains(s)) out << s;
  return out;
}

}  // namespace text
