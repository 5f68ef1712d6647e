// A small reader for the "proxies:" list of a Clash configuration: block
// items of key-value lines and inline maps between braces, flattened into
// text maps. It understands these shapes only, ignores everything else and
// never fails on odd input.
#pragma once

#include <QHash>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace addnode {

// Ordered text -> text map with lower-case keys; putting a present key
// replaces its value in place.
class ProxyMap {
 public:
  void put(const QString& key, const QString& value);
  bool contains(const QString& key) const { return index_.contains(key); }
  QString value(const QString& key) const;
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::vector<std::pair<QString, QString>>& entries() const { return entries_; }
  bool operator==(const ProxyMap& o) const { return entries_ == o.entries_; }

 private:
  std::vector<std::pair<QString, QString>> entries_;
  QHash<QString, size_t> index_;
};

// refused: the number of inline items passed over because they nest deeper
// than 64 levels or would copy more than 16384 nested entries.
std::vector<ProxyMap> _extractClashProxyMaps(const QString& text, int* refused = nullptr);
// Cut before the first "#" that is outside a quoted run and starts the line
// or follows white space (an unquoted "ab#1" stays whole).
QString _stripYamlComment(const QString& line);
qsizetype _findTopLevelColon(const QString& text);
QStringList _splitTopLevel(const QString& text);
// Trimmed, one trailing "," dropped, quotes removed (double-quoted escapes
// and single-quoted '' undone); unquoted "~" and "null" give the empty text.
QString _yamlScalar(const QString& text);
std::optional<std::pair<QString, QString>> _parseYamlKeyValue(const QString& text);
// Nested maps are flattened at every depth ("a.b.c", "b.c", "a.c", "c"); an
// item past the bounds above gives an empty map. Joined keys longer than 256
// characters are not kept (here and in block items).
ProxyMap _parseInlineYamlMap(const QString& content);

}  // namespace addnode
