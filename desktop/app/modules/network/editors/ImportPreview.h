// The rule and DNS editors' import: decode the exchange text, show what it
// holds, and store it only once the user agreed.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "app/modules/network/lists/ListStore.h"

namespace lists {

using ConfirmImport = std::function<QCoro::Task<bool>(QString, QString)>;

// The shared confirm dialog (the editors' default ConfirmImport).
QCoro::Task<bool> askUser(QString title, QString text);

// One line per non-empty list of the record: "Label: a, b, c, d … (N)"; the
// label is the translation of the pair's second member.
QStringList listLines(const Json& record, std::initializer_list<std::pair<const char*, const char*>> parts);

struct ImportSteps {
  std::function<Outcome(const QString&)> preview;
  std::function<Outcome(const QString&)> store;
  const char* titleKey;                          // the record field that titles the dialog
  std::function<QString(const Json&)> describe;  // the dialog's text
};

enum class ImportEnd { Refused, Declined, Failed, Stored };
struct ImportResult {
  ImportEnd end = ImportEnd::Refused;
  Outcome outcome;  // the preview's (Refused) or the store's (Failed, Stored)
};

QCoro::Task<ImportResult> confirmedImport(QString text, ImportSteps steps, ConfirmImport ask);

}  // namespace lists
