// Small text helpers shared by the client's log lines and lists.
#pragma once

#include <QString>
#include <QStringList>

namespace text {

// For log lines: URLs become "<url>", a failed host lookup loses its host,
// white space collapses, and the result is cut to limit characters + "...".
QString shortText(const QString& text, int limit = 220);

// The non-empty entries in first-seen order, each once.
QStringList dedupe(const QStringList& in);

// What a log line may show of an identifier that keys stored data: its first 8 characters.
inline QString shortId(const QString& id) { return id.left(8); }

}  // namespace text
