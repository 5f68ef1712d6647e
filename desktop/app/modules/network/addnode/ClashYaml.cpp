#include "app/modules/network/addnode/ClashYaml.h"

#include <QStringList>
#include <algorithm>

namespace addnode {

namespace {

// Bounds of the flattening. Real proxies nest two or three levels and copy
// a handful of entries; every nested entry is copied twice per level, so a
// hostile document could ask for 2^depth entries. An inline item past a bound
// is refused whole (it gives no map) rather than read in part.
constexpr int kMaxInlineDepth = 64;            // nesting levels of one inline item
constexpr std::size_t kMaxItemCopies = 16384;  // nested entries copied for one item
constexpr std::size_t kMaxDocCopies = 262144;  // the same for a whole document
constexpr qsizetype kMaxJoinedKey = 256;       // "a.b.c" keys longer than this are not kept

// Walks text, telling for each character whether it lies outside quoted
// runs, and the bracket depth there.
class Scanner {
 public:
  explicit Scanner(const QString& t) : t_(t) {}
  // Advances over position i; true when t[i] is outside quoted runs and not
  // itself a quote that opens or closes one.
  bool plain(qsizetype i) {
    const QChar c = t_[i];
    const bool escaped = i > 0 && t_[i - 1] == '\\';
    if (quote_.isNull()) {
      if ((c == '"' || c == '\'') && !escaped) {
        quote_ = c;
        return false;
      }
      if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && depth_ >= 1) {
        --depth_;
      }
      return true;
    }
    if (c == quote_ && !escaped) quote_ = QChar();
    return false;
  }
  int depth() const { return depth_; }

 private:
  const QString& t_;
  QChar quote_;
  int depth_ = 0;
};

int hexValue(QChar c) {
  if (c >= '0' && c <= '9') return c.unicode() - '0';
  if (c >= 'a' && c <= 'f') return c.unicode() - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c.unicode() - 'A' + 10;
  return -1;
}

QString unescapeDoubleQuoted(const QString& s) {
  QString out;
  out.reserve(s.size());
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    const QChar e = s[++i];
    switch (e.unicode()) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '/': out += '/'; break;
      case ' ': out += ' '; break;
      case '0': out += QChar(0); break;
      case 'a': out += QChar(7); break;
      case 'b': out += QChar(8); break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += QChar(11); break;
      case 'f': out += QChar(12); break;
      case 'r': out += '\r'; break;
      case 'e': out += QChar(27); break;
      case 'x':
      case 'u':
      case 'U': {
        const int len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint code = 0;
        bool ok = i + len < s.size();
        for (int k = 1; ok && k <= len; ++k) {
          const int h = hexValue(s[i + k]);
          if (h < 0) ok = false;
          code = code * 16 + uint(std::max(h, 0));
        }
        if (!ok || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
          out += '\\';
          out += e;
          break;
        }
        const char32_t cp = code;
        out += QString::fromUcs4(&cp, 1);
        i += len;
        break;
      }
      default:
        // Not an escape YAML knows: kept as written.
        out += '\\';
        out += e;
    }
  }
  return out;
}

struct CopyBudget {
  std::size_t docLeft = kMaxDocCopies;
};

// The inline map's content flattened with an explicit stack (no recursion,
// whatever the depth); nullopt when it passes one of the bounds.
std::optional<ProxyMap> inlineMap(const QString& content, CopyBudget& budget) {
  struct Frame {
    QStringList pieces;
    qsizetype next = 0;
    ProxyMap map;
    QString key;  // the key of this map in its parent
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{_splitTopLevel(content), 0, {}, {}});
  std::size_t copies = 0;
  // Refused items spend the document's budget too: many of them stay cheap.
  struct Spend {
    CopyBudget& b;
    const std::size_t& n;
    ~Spend() { b.docLeft -= std::min(n, b.docLeft); }
  } spend{budget, copies};
  while (true) {
    if (stack.back().next == stack.back().pieces.size()) {
      Frame done = std::move(stack.back());
      stack.pop_back();
      if (stack.empty()) return std::move(done.map);
      ProxyMap& parent = stack.back().map;
      for (const auto& [ik, iv] : done.map.entries()) {
        if (copies + 2 > kMaxItemCopies || copies + 2 > budget.docLeft) return std::nullopt;
        copies += 2;
        if (done.key.size() + 1 + ik.size() <= kMaxJoinedKey) parent.put(done.key + '.' + ik, iv);
        if (!parent.contains(ik)) parent.put(ik, iv);
      }
      continue;
    }
    Frame& f = stack.back();
    auto kv = _parseYamlKeyValue(f.pieces[f.next++].trimmed());
    if (!kv) continue;
    const QString& v = kv->second;
    if (v.size() >= 2 && v.startsWith('{') && v.endsWith('}')) {
      if (int(stack.size()) >= kMaxInlineDepth) return std::nullopt;
      Frame inner{_splitTopLevel(v.mid(1, v.size() - 2)), 0, {}, kv->first};
      stack.push_back(std::move(inner));  // f is not used after this
      continue;
    }
    f.map.put(kv->first, v);
  }
}

qsizetype indentOf(const QString& line) {
  qsizetype n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

QString bodyOf(const QString& line) {
  qsizetype n = 0;
  while (n < line.size() && line[n].isSpace()) ++n;
  return line.mid(n);
}

}  // namespace

void ProxyMap::put(const QString& key, const QString& value) {
  auto it = index_.constFind(key);
  if (it != index_.constEnd()) {
    entries_[*it].second = value;
    return;
  }
  index_.insert(key, entries_.size());
  entries_.emplace_back(key, value);
}

QString ProxyMap::value(const QString& key) const {
  auto it = index_.constFind(key);
  return it == index_.constEnd() ? QString() : entries_[*it].second;
}

QString _stripYamlComment(const QString& line) {
  Scanner s(line);
  for (qsizetype i = 0; i < line.size(); ++i) {
    if (!s.plain(i)) continue;
    if (line[i] == '#' && (i == 0 || line[i - 1].isSpace())) return line.left(i);
  }
  return line;
}

qsizetype _findTopLevelColon(const QString& text) {
  Scanner s(text);
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (s.plain(i) && text[i] == ':' && s.depth() == 0) return i;
  }
  return -1;
}

QStringList _splitTopLevel(const QString& text) {
  QStringList out;
  Scanner s(text);
  qsizetype from = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (s.plain(i) && text[i] == ',' && s.depth() == 0) {
      out << text.mid(from, i - from);
      from = i + 1;
    }
  }
  out << text.mid(from);
  return out;
}

QString _yamlScalar(const QString& text) {
  QString t = text.trimmed();
  if (t.endsWith(',')) t = t.left(t.size() - 1).trimmed();
  if (t.size() >= 2 && t.startsWith('"') && t.endsWith('"'))
    return unescapeDoubleQuoted(t.mid(1, t.size() - 2));
  if (t.size() >= 2 && t.startsWith('\'') && t.endsWith('\''))
    return t.mid(1, t.size() - 2).replace("''", "'");
  if (t == QLatin1String("~") || t.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0) return QString();
  return t;
}

std::optional<std::pair<QString, QString>> _parseYamlKeyValue(const QString& text) {
  const qsizetype colon = _findTopLevelColon(text);
  if (colon < 1) return std::nullopt;
  const QString key = _yamlScalar(text.left(colon)).toLower();
  if (key.isEmpty()) return std::nullopt;
  return std::pair{key, _yamlScalar(text.mid(colon + 1))};
}

ProxyMap _parseInlineYamlMap(const QString& content) {
  CopyBudget budget;
  return inlineMap(content, budget).value_or(ProxyMap());
}

std::vector<ProxyMap> _extractClashProxyMaps(const QString& text, int* refused) {
  if (refused) *refused = 0;
  CopyBudget budget;
  QString all = text;
  all.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  std::vector<ProxyMap> result;
  bool inSection = false;
  qsizetype sectionIndent = 0;
  std::optional<ProxyMap> current;
  qsizetype itemIndent = -1;  // none while no item is open
  QString parent;
  auto flush = [&] {
    if (current && !current->empty()) result.push_back(std::move(*current));
    current.reset();
    itemIndent = -1;
    parent.clear();
  };
  for (const QString& rawLine : all.split('\n')) {
    const QString line = _stripYamlComment(rawLine);
    if (line.trimmed().isEmpty()) continue;
    const qsizetype indent = indentOf(line);
    const QString body = bodyOf(line);
    if (!inSection) {
      if (line.trimmed().toLower() == QLatin1String("proxies:")) {
        inSection = true;
        sectionIndent = indent;
      }
      continue;
    }
    if (indent <= sectionIndent && !body.startsWith('-')) break;
    if (body.startsWith(QLatin1String("- "))) {
      flush();
      current = ProxyMap();
      itemIndent = indent;
      const QString rest = body.mid(2).trimmed();
      if (rest.startsWith('{') && rest.endsWith('}') && rest.size() >= 2) {
        std::optional<ProxyMap> m = inlineMap(rest.mid(1, rest.size() - 2), budget);
        if (!m && refused) ++*refused;
        if (m && !m->empty()) {
          result.push_back(std::move(*m));
          current.reset();
          itemIndent = -1;
        }
      } else if (auto kv = _parseYamlKeyValue(rest)) {
        current->put(kv->first, kv->second);
      }
      continue;
    }
    if (!current) continue;
    auto kv = _parseYamlKeyValue(body);
    if (!kv) continue;
    if (kv->second.isEmpty()) {
      parent = kv->first;
    } else if (!parent.isEmpty() && itemIndent >= 0 && indent > itemIndent + 2) {
      if (parent.size() + 1 + kv->first.size() <= kMaxJoinedKey)
        current->put(parent + '.' + kv->first, kv->second);
      if (!current->contains(kv->first)) current->put(kv->first, kv->second);
    } else {
      current->put(kv->first, kv->second);
      parent.clear();
    }
  }
  flush();
  return result;
}

}  // namespace addnode
