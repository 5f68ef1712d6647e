/*
 * Carries one import from pasted text to stored row in three steps (preview, question, store) and
 * gives each way out its own ImportEnd, so that a caller can tell a refused text from a declined
 * dialog and a failed write.
 */
#include "app/modules/network/editors/ImportPreview.h"

#include "app/global/controller/JsonRead.h"
#include "app/i18n/AppTranslation.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/text/JsonText.h"

namespace lists {

QCoro::Task<bool> askUser(QString title, QString text) {
  const bool yes = co_await UiFeedback::instance().confirm(title, text);
  co_return yes;
}

QStringList listLines(const Json& r, std::initializer_list<std::pair<const char*, const char*>> parts) {
  QStringList lines;
  for (const auto& [key, label] : parts) {
    const Json list = ctl::jget(r, key);
    if (!list.is_array() || list.empty()) continue;
    QStringList shown;
    // Six entries show the first four and then " … (6)": the number counts the whole list, not the
    // entries left out.
    for (std::size_t i = 0; i < list.size() && i < 4; ++i) shown << ctl::jtext(list[i]);
    QString line = Tr::t(label) + ": " + shown.join(", ");
    if (list.size() > 4) line += QStringLiteral(" … (%1)").arg(list.size());
    lines << line;
  }
  return lines;
}

QCoro::Task<ImportResult> confirmedImport(QString text, ImportSteps steps, ConfirmImport ask) {
  const Outcome preview = steps.preview(text);
  if (!preview.ok) co_return ImportResult{ImportEnd::Refused, preview};
  const QString title = text::jsonString(ctl::jget(preview.record, steps.titleKey));
  const QString shown = steps.describe(preview.record);
  const bool yes = co_await ask(title, shown);
  if (!yes) co_return ImportResult{ImportEnd::Declined, {}};
  // The store step gets the text again, not the previewed record; importRule and importDns decode
  // and check it a second time.
  Outcome stored = steps.store(text);
  const ImportEnd end = stored.ok ? ImportEnd::Stored : ImportEnd::Failed;
  co_return ImportResult{end, std::move(stored)};
}

}  // namespace lists
