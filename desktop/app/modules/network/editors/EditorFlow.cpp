#include "app/modules/network/editors/EditorFlow.h"

#include "app/utils/log/P.h"

namespace lists {

QCoro::Task<bool> EditorFlow::saveBody(Outcome o) {
  if (!o.ok) {
    reportFailure(o, "save");
    co_return false;
  }
  busy_ = true;
  co_await finishStored(o.messageKey);
  co_return true;
}

QCoro::Task<bool> EditorFlow::importBody(QString text, ImportSteps steps, ConfirmImport ask) {
  busy_ = true;
  const ImportResult r = co_await confirmedImport(std::move(text), std::move(steps), std::move(ask));
  // Closed while the question was open: the answer has no page left to act on.
  if (flows_.retired()) co_return r.end == ImportEnd::Stored;
  switch (r.end) {
    case ImportEnd::Refused: steps_.importRefused(r.outcome); break;
    case ImportEnd::Failed: reportFailure(r.outcome, "import"); break;
    case ImportEnd::Declined: break;
    case ImportEnd::Stored: co_await finishStored(r.outcome.messageKey); co_return true;
  }
  busy_ = false;
  co_return false;
}

void EditorFlow::reportFailure(const Outcome& o, const char* step) {
  if (!o.messageKey.isEmpty())
    steps_.showError(refusalText(o));
  else
    P::warning(QStringLiteral("%1 %2 failed: ").arg(QLatin1String(steps_.tag), QLatin1String(step)) +
               o.error);
}

// Rows stored: the list read again, then the page closed when it is still there.
QCoro::Task<void> EditorFlow::finishStored(QString messageKey) {
  co_await steps_.reload();
  if (steps_.storedShownFirst) steps_.showStored(messageKey);
  if (!flows_.retired()) {
    busy_ = false;
    steps_.closePage();
  }
  if (!steps_.storedShownFirst) steps_.showStored(messageKey);
}

}  // namespace lists
