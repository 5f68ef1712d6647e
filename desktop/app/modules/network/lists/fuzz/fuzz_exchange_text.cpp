// libFuzzer target: the rule and DNS exchange texts as an import reads
// them, and what a decoded rule object becomes; a record that is accepted
// must export to a text that imports again.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/modules/network/lists/ListTexts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  auto rule = lists::parseRuleImportData(text);
  if (rule.value) {
    auto record = lists::ruleRecordFromImport(*rule.value);
    if (record.value) (void)lists::ruleRecordProblem(*record.value);
  }
  auto dns = lists::parseDnsImportData(text);
  if (dns.value && lists::dnsRecordProblem(*dns.value).isEmpty()) {
    auto again = lists::parseDnsImportData(lists::exportDnsText(*dns.value));
    if (!again.value) std::abort();
  }
  for (const QString& line : lists::format(text)) {
    (void)lists::isListEntry(line);
    (void)lists::isHostLine(line);
    (void)lists::isBlockListUrl(line);
  }
  return 0;
}
