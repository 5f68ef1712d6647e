// Rule and DNS records, the editors' line lists and the exchange texts
// ("Rules:" / "Dns:" + base64 of compact JSON). Pure text work: no storage.
#pragma once

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

namespace lists {

using Json = nlohmann::ordered_json;

// Rule kinds.
inline constexpr int kDefOwn = 0;
inline constexpr int kDefAll = 9999;
inline constexpr int kDefSmart = 9998;

// A multi-line field as list entries: split at "\n", empty pieces dropped,
// the others unchanged and in order.
QStringList format(const QString& text);
Json textArray(const QStringList& lines);

// The editor's record: exactly the seven keys, in this order.
Json ruleRecordFromForm(int def, const QString& name, const QString& desc, const QString& forwardIp,
                        const QString& forwardDomain, const QString& letgoIp, const QString& letgoDomain);
// The DNS editor's record: "name", "ip", "host", "url".
Json dnsRecordFromForm(const QString& name, const QString& ip, const QString& host, const QString& url);

// ---- what entries may hold (imports and editors)
bool isDottedIPv4(const QString& s);
// An IPv4/IPv6 address, a CIDR, an IPv4 range "a-b", or a domain name
// (optionally "*." or "." in front).
bool isListEntry(const QString& s);
bool isDomainName(const QString& s);
// "IPv4 <white space> domain[,domain...]".
bool isHostLine(const QString& s);
// An http/https address whose host is a name or a public address.
bool isBlockListUrl(const QString& s);

// Empty when the record may be stored; otherwise a short reason for the log
// (never quotes the input).
QString ruleRecordProblem(const Json& record);
QString dnsRecordProblem(const Json& record);

// ---- exchange texts
QString exportRuleText(const Json& ruleItem);
QString exportDnsText(const Json& dnsRecord);

struct Decoded {
  std::optional<Json> value;  // the object, when it decoded
  QString error;              // fixed text otherwise
};

// The rule text: optional prefix (any case), JSON or lenient base64. Fails
// with "empty rule import data", "empty rule import payload", "rule import
// payload is not an object", "rule import name is empty", "invalid base64",
// "invalid UTF-8" or "invalid JSON".
Decoded parseRuleImportData(const QString& text);
// The import's record from the decoded object (keys in the import's order),
// or an error when a member has the wrong type or an entry is not allowed.
Decoded ruleRecordFromImport(const Json& object);
// The DNS text: with a "Dns:" marker the rest is standard base64, else JSON.
// The object is checked with dnsRecordProblem.
Decoded parseDnsImportData(const QString& text);

}  // namespace lists
