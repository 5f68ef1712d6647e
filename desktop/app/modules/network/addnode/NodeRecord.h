// The stored custom-node record and the parsed-node map, and the small rules
// every writer shares: default names, node colours, the subscription id and
// the subscription item key. Pure functions; nothing here logs or stores.
#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/utils/text/JsonText.h"

namespace addnode {

using Json = nlohmann::ordered_json;

// A parsed node: "ip", "port", "user", "pass", "protocol", "token",
// "endpoint", "name" for links; the decoded object itself for own node codes;
// subscription members also carry the five subscription keys.
using ParsedNode = Json;

// A failure with a fixed text. Texts never hold the input: links carry
// passwords, ids and keys, and failures end up in log lines.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  explicit ParseError(const QString& text) : std::runtime_error(text.toStdString()) {}
  QString text() const { return QString::fromUtf8(what()); }
};

using text::jsonText;
// The member's text form, the empty text when absent.
QString memberText(const Json& map, const char* key);

QString _defaultNodeName(const QString& protocol);
// "sub_" + FNV-1a (32 bit, over UTF-16 units) of the trimmed, lower-cased URL.
QString _subscriptionId(const QString& url);
// protocol|ip|port|user|pass|token, protocol and ip in lower case.
QString _subscriptionItemKey(const ParsedNode& node);
// The five subscription keys of a member, or an empty map.
Json _subscriptionValueFields(const ParsedNode& node, qint64 nowMs);
// The record the subscription sync stores.
Json _storedNodeValue(const ParsedNode& node, const QString& endpoint, const Json& colour,
                      const QString& name, const Json& originIp, const Json& originPort,
                      const QString& protocol);

// The node's protocol in lower case, "brimo" when absent.
QString nodeProtocol(const ParsedNode& node);
bool isSocks5Scheme(const QString& scheme);
bool isShareLinkScheme(const QString& scheme);

// The node colour's seed (nodes::customNodeRgbFromSeed): name:ip:port, a missing value written "null".
QString nodeColourSeed(const QString& name, const ParsedNode& node);

}  // namespace addnode
