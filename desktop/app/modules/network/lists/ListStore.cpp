/*
 * Turns editor forms and pasted texts into checked records and writes them as rows. Both ways in
 * build a record and have it checked by the functions of ListTexts before the database is touched,
 * so a refusal leaves the tables as they were. The result travels in an Outcome: a refusal has a
 * message key, a database exception only an error text. The import functions run their own preview
 * first and add the row id to its outcome.
 */
#include "app/modules/network/lists/ListStore.h"

#include <exception>

#include "app/i18n/AppTranslation.h"
#include "app/utils/sql/Rows.h"
#include "app/utils/text/JsonText.h"

namespace lists {

namespace {

Outcome refuse(const char* key, const QString& error = {}) {
  Outcome o;
  o.messageKey = QString::fromLatin1(key);
  o.error = error;
  return o;
}

// The form fields behind the record keys a check can refuse: the refusal
// shows the field's label and what the field takes (its hint).
struct FieldKeys {
  const char* recordKey;
  const char* label;
  const char* hint;
};
constexpr FieldKeys kRuleFields[] = {
    {"ruleForwardIp", "rule_form_forwardIp", "rule_form_hintforwardIp"},
    {"ruleForwardDomain", "rule_form_forwardDomain", "rule_form_hintforwardDomain"},
    {"ruleLetgoIp", "rule_form_letgoIp", "rule_form_hintletgoIp"},
    {"ruleLetgoDomain", "rule_form_letgoDomain", "rule_form_hintletgoDomain"},
};
constexpr FieldKeys kDnsFields[] = {
    {"ip", "dnsrule_form_dnsip", "dnsrule_form_dnsipdest"},
    {"host", "dnsrule_form_dnsrule", "dnsrule_form_dnsruledest"},
    {"url", "dnsrule_form_adsrule", "dnsrule_form_adsruledest"},
};

// problem: a check's text, which starts with the record key it refused.
template <std::size_t N>
Outcome refuseField(const FieldKeys (&fields)[N], const char* fallbackKey, const QString& problem) {
  // The record key must be followed by a space, so a longer key with the same beginning does not
  // match. "ip is not a dotted IPv4 address" gives the label dnsrule_form_dnsip and the hint
  // dnsrule_form_dnsipdest as message. A text that starts with no listed key, such as "invalid
  // JSON", ends at the fallback key.
  for (const FieldKeys& f : fields) {
    if (problem.startsWith(QLatin1String(f.recordKey) + QLatin1Char(' '))) {
      Outcome o = refuse(f.hint, problem);
      o.fieldKey = QString::fromLatin1(f.label);
      return o;
    }
  }
  return refuse(fallbackKey, problem);
}

Outcome dbFailure(const std::exception& e) {
  Outcome o;
  o.error = QString::fromUtf8(e.what());
  return o;
}

// Zero, negative, non-decimal and overflowing texts all give nullopt, so callers handle a
// malformed id like that of a missing row.
std::optional<qint64> parseId(const QString& text) {
  bool ok = false;
  const qint64 id = text.toLongLong(&ok, 10);
  if (!ok || id <= 0) return std::nullopt;
  return id;
}

QString nameOf(const Json& record, const char* key) {
  return record.contains(key) ? ::text::jsonString(record.at(key)) : QString();
}

}  // namespace

bool ruleExists(qint64 id) {
  // When list() gives no value the answer is false, and saveRule then refuses the update.
  if (const auto rows = sql::Rules::list())
    for (const sql::Rules& r : *rows)
      if (r.id == id) return true;
  return false;
}

Outcome saveRule(const RuleForm& f) {
  const Json record =
      ruleRecordFromForm(f.def, f.name, f.desc, f.forwardIp, f.forwardDomain, f.letgoIp, f.letgoDomain);
  // The record check looks only at the type of the name and accepts an empty one, so emptiness is
  // tested here.
  if (f.name.isEmpty()) return refuse("rule_form_noname");
  const QString problem = ruleRecordProblem(record);
  if (!problem.isEmpty()) return refuseField(kRuleFields, "rule_form_impinvalid", problem);
  try {
    Outcome o;
    if (f.id.isEmpty()) {
      o.id = sql::Rules::insert(sql::Rules{0, f.name, record});
    } else {
      const auto id = parseId(f.id);
      // An edit must find its row: a rule deleted while the form was open is reported as gone and
      // not as saved.
      if (!id || !ruleExists(*id)) return Outcome{false, {}, "the rule no longer exists", 0, {}, {}};
      sql::Rules::update(sql::Rules{*id, f.name, record});
      o.id = *id;
    }
    o.ok = true;
    o.messageKey = "rule_form_addok";
    o.record = record;
    return o;
  } catch (const std::exception& e) {
    return dbFailure(e);
  }
}

Outcome previewRuleImport(const QString& text) {
  if (text.trimmed().isEmpty()) return refuse("rule_form_imgdata");
  // Two stages: the text must decode to an object with a name, then the import's keys are mapped
  // to those of the record. Both failures show the same message and differ only in the logged
  // error.
  const Decoded obj = parseRuleImportData(text.trimmed());
  if (!obj.value) return refuse("rule_form_impinvalid", obj.error);
  const Decoded rec = ruleRecordFromImport(*obj.value);
  if (!rec.value) return refuse("rule_form_impinvalid", rec.error);
  Outcome o;
  o.ok = true;
  o.record = *rec.value;
  return o;
}

Outcome importRule(const QString& text) {
  Outcome o = previewRuleImport(text);
  if (!o.ok) return o;
  try {
    // The name is stored beside the record as well as inside it. The 0 only fills the id field;
    // the row's id is what insert returns.
    o.id = sql::Rules::insert(sql::Rules{0, nameOf(o.record, "ruleName"), o.record});
  } catch (const std::exception& e) {
    return dbFailure(e);
  }
  o.messageKey = "rule_form_imgok";
  return o;
}

Outcome saveDns(const DnsForm& f) {
  const Json record = dnsRecordFromForm(f.name, f.ip, f.host, f.url);
  if (f.name.isEmpty()) return refuse("dnsrule_form_noname");
  const QString problem = dnsRecordProblem(record);
  if (!problem.isEmpty()) return refuseField(kDnsFields, "dnsrule_form_noname", problem);
  try {
    Outcome o;
    if (f.id.isEmpty()) {
      o.id = sql::Dns::insert(sql::Dns{0, f.name, QString(), record});
    } else {
      const auto id = parseId(f.id);
      if (!id || !sql::Dns::find(*id)) return Outcome{false, {}, "the DNS entry no longer exists", 0, {}, {}};
      sql::Dns::update(sql::Dns{*id, f.name, QString(), record});
      o.id = *id;
    }
    o.ok = true;
    o.messageKey = "dnsrule_form_addok";
    o.record = record;
    return o;
  } catch (const std::exception& e) {
    return dbFailure(e);
  }
}

Outcome previewDnsImport(const QString& text) {
  if (text.isEmpty()) return refuse("dnsrule_form_dnsdess");
  const Decoded d = parseDnsImportData(text);
  // Not a JSON object, or no name: the entry has no name; a field the
  // checks refuse is named with what it takes.
  if (!d.value) return refuseField(kDnsFields, "dnsrule_form_noname", d.error);
  Outcome o;
  o.ok = true;
  o.record = *d.value;
  return o;
}

Outcome importDns(const QString& text) {
  Outcome o = previewDnsImport(text);
  if (!o.ok) return o;
  try {
    // ok and record are already set by the preview; this adds the row id.
    o.id = sql::Dns::insert(sql::Dns{0, nameOf(o.record, "name"), QString(), o.record});
  } catch (const std::exception& e) {
    return dbFailure(e);
  }
  o.messageKey = "dnsrule_form_impok";
  return o;
}

std::optional<QString> exportDns(qint64 id) {
  const auto row = sql::Dns::find(id);
  if (!row) {
    sql::Dns::remove(id);
    return std::nullopt;
  }
  return exportDnsText(row->value);
}

QString refusalText(const Outcome& o) {
  // Without a field key the message stands alone; with one, messageKey holds the hint and follows
  // the label after a colon.
  if (o.fieldKey.isEmpty()) return Tr::t(o.messageKey);
  return Tr::t(o.fieldKey) + QStringLiteral(": ") + Tr::t(o.messageKey);
}

}  // namespace lists
