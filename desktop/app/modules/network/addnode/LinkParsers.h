// Node link parsers: SOCKS5, VLESS, Trojan, Shadowsocks (SIP002 and the
// legacy base64 form), VMess (JSON in base64), and the service's own node
// codes (plain scrambled form and keyed AES form). Synchronous and pure: the
// subscription branch of the dispatch lives in AddnodeController.
//
// Every failure throws ParseError with a fixed text; the input never appears
// in it.
#pragma once

#include <QByteArray>
#include <QString>
#include <utility>
#include <vector>

#include "app/modules/network/addnode/NodeRecord.h"

namespace addnode {

// The scrambling of one byte of a plain own node code, shared with the
// service that issues codes: the client XORs, then rotates right.
struct CodeScramble {
  quint8 xorByte = 0;
  int rotateRight = 0;
};
CodeScramble codeScramble();  // from the settings

QString _uriScheme(const QString& text);
ParsedNode _parseSocks5Uri(const QString& link);
ParsedNode _parseThirdPartyUri(const QString& link);
ParsedNode _parseShadowsocksUri(const QString& link, const QString& scheme);
ParsedNode _parseVMessUri(const QString& link);
std::pair<QString, QString> _parseMethodPassword(const QString& text);
// Lenient base64 (URL-safe characters, missing padding) of UTF-8 text.
QString _decodeShareBase64(const QString& text);
QString _endpointName(const QString& link);
QByteArray _hexToBytes(const QString& text);

// Own node codes: "bbb://" is removed wherever it stands.
Json decodePlainNodeCode(const QString& text);
Json getSerAES(const QString& code, const QString& key);
// The issuer's side of both forms (the tool and tests make codes with these).
QString encodePlainNodeCode(const Json& node, CodeScramble s = codeScramble());
QString encodeKeyedNodeCode(const Json& node, const QString& key, const QByteArray& iv16);

// One text that is not a subscription URL: a link, an own node code, or a
// paste of several of them (one per line, or several links on one line, or
// a Clash "proxies:" list). Several items are each parsed; any failure
// refuses the whole paste naming the item's position, never its text.
std::vector<ParsedNode> parseNodeText(const QString& raw, const QString& key);

// A SOCKS5 or share link moved to another host and port, everything else as
// written (a VMess link keeps the type of its port). Throws when the address
// cannot stand in the link or the result does not read back at it.
QString withAddress(const QString& link, const QString& host, const QString& port);

// At most this many nodes from one paste or one subscription.
inline constexpr int kMaxNodes = 200;

}  // namespace addnode
