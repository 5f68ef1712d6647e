// Subscriptions, the text side: the URL forms, the links found in a body
// (plain, base64 or a Clash list), Clash proxy maps turned into share links,
// and the keys that tag each node of a subscription. Pure; the download and
// the sync are in SubscriptionDownload.h and AddnodeController.h.
#pragma once

#include <QString>
#include <QStringList>
#include <initializer_list>
#include <optional>
#include <variant>

#include "app/modules/network/addnode/ClashYaml.h"
#include "app/modules/network/addnode/NodeRecord.h"

namespace addnode {

// The resolved http(s) URL, or none. Throws ParseError on a malformed
// percent-encoding after "sub://".
std::optional<QString> _subscriptionURL(const QString& text);
bool _isHttpURL(const QString& text);

// At most 200 distinct links, in the order found; Clash proxies refused
// add their reasons to skipped.
QStringList _extractNodeEndpoints(const QString& body, QStringList* skipped = nullptr);
// Links made from the text's Clash proxies (at most 200). Each proxy that
// cannot become a link adds its reason (no secrets in it) to skipped.
QStringList _extractClashEndpoints(const QString& text, QStringList* skipped = nullptr);
std::optional<QString> _clashProxyToEndpoint(const ProxyMap& proxy);
// The link, or the reason the proxy is refused.
std::variant<QString, ParseError> clashProxyLink(const ProxyMap& proxy);

QString _proxyString(const ProxyMap& proxy, std::initializer_list<const char*> keys);
std::optional<qint64> _proxyInt(const ProxyMap& proxy, std::initializer_list<const char*> keys);
bool _proxyBool(const ProxyMap& proxy, std::initializer_list<const char*> keys);
void _appendQuery(QList<QPair<QString, QString>>& query, const QString& name, const QString& value);
QString _encodeShareBase64(const QString& text);
std::optional<QString> _tryDecodeShareBase64(const QString& text);
QString _cleanEndpoint(const QString& text);
// Scheme qualifies: bbb, a SOCKS5 scheme or a share-link scheme.
bool qualifiesAsNodeLink(const QString& link);

// Sets the subscription keys on one parsed node: "endpoint" becomes the
// link found (an own node code keeps its own endpoint and remembers the
// code in "sercode"), then id, URL, item key, index and time.
void tagSubscriptionNode(ParsedNode& node, const QString& link, const QString& url, int index, qint64 nowMs);

}  // namespace addnode
