// Pr: turns stored rows into the list entries the controllers keep: custom
// nodes into NodeItems, rules into RuleItems, DNS entries into DnsItems, the
// stored device list into the account's other devices; and applies a UI
// language choice. Database and JSON failures reach the caller.
#pragma once

#include <QString>
#include <nlohmann/json.hpp>

#include <qcoro/qcorotask.h>

namespace ctl {

using Json = nlohmann::ordered_json;

class Pr {
 public:
  Pr() = delete;
  static QCoro::Task<Json> loadNodes();
  static QCoro::Task<Json> infoRuleList();
  static QCoro::Task<Json> infoDnsList();
  // At most three entries of other devices, in stored order.
  static QCoro::Task<Json> tokenListInit();
  // Stores the normalised code under "V_APP_LANGUAGE" and switches the UI locale.
  static QCoro::Task<void> setLanguage(QString language);

  // One NodeItem of a nodes row (the colour is "#rrggbb").
  static Json nodeItem(qint64 id, const QString& name, const Json& record);
};

}  // namespace ctl
