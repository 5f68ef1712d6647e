// The rule and DNS editors' and imports' writes to the "rules" and "dns"
// tables. Each answer carries the message key the page shows (empty: none).
// A failing database write gives ok=false and no key: the page stays open.
#pragma once

#include <QString>
#include <optional>

#include "app/modules/network/lists/ListTexts.h"

namespace lists {

struct Outcome {
  bool ok = false;
  QString messageKey;  // toast/snack bar text key, empty for none
  QString error;       // for the log; never holds the input
  qint64 id = 0;       // the row written
  Json record;         // the record stored (or decoded, for a preview)
  // A refused field: its label key; messageKey then says what the field takes.
  QString fieldKey;
};

struct RuleForm {
  QString name, desc, forwardIp, forwardDomain, letgoIp, letgoDomain;
  QString id;  // decimal row id; empty for a new rule
  int def = kDefOwn;
};

struct DnsForm {
  QString name, ip, host, url;
  QString id;
};

Outcome saveRule(const RuleForm& form);
// Decodes and checks a rule text without storing it (the page shows it first).
Outcome previewRuleImport(const QString& text);
Outcome importRule(const QString& text);

Outcome saveDns(const DnsForm& form);
Outcome previewDnsImport(const QString& text);
Outcome importDns(const QString& text);

// The DNS exchange text of a stored row; nullopt (and the row id removed)
// when the row is gone.
std::optional<QString> exportDns(qint64 id);

bool ruleExists(qint64 id);

// What a refusal shows: the field's label and what it takes, or the message.
QString refusalText(const Outcome& o);

}  // namespace lists
