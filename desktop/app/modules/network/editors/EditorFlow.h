// The rule and DNS editors' save and import: the checked form or the
// confirmed exchange text stored, the list read again, the page closed. The
// flows are kept by the editor's FlowKeeper, so the editor outlives them; a
// flow that resumes after its page closed leaves the page alone.
#pragma once

#include <QString>
#include <functional>

#include <qcoro/qcorotask.h>

#include "app/core/async/FlowKeeper.h"
#include "app/modules/network/editors/ImportPreview.h"

namespace lists {

struct EditorSteps {
  const char* tag;                                    // the log prefix, "[AddDns]"
  std::function<void(const QString&)> showError;      // the editor's error toast or snack bar
  std::function<void(const Outcome&)> importRefused;  // the pasted text was refused
  std::function<QCoro::Task<void>()> reload;          // the stored list read again
  std::function<void(const QString&)> showStored;     // the stored message, by its key
  bool storedShownFirst = false;                      // shown before the page closes
  std::function<void()> closePage;                    // called while the page is still open
};

class EditorFlow {
 public:
  explicit EditorFlow(EditorSteps steps) : steps_(std::move(steps)) {}

  async::FlowKeeper& keeper() { return flows_; }
  bool busy() const { return busy_; }

  // The outcome of a form's save: stored rows finish the page, a refusal is shown.
  QCoro::Task<bool> save(Outcome saved) {
    return flows_.keep([this, saved = std::move(saved)]() mutable { return saveBody(std::move(saved)); });
  }
  // The exchange text: previewed, confirmed by the user, stored.
  QCoro::Task<bool> import(QString text, ImportSteps steps, ConfirmImport ask) {
    return flows_.keep(
        [this, text = std::move(text), steps = std::move(steps), ask = std::move(ask)]() mutable {
          return importBody(std::move(text), std::move(steps), std::move(ask));
        });
  }

 private:
  QCoro::Task<bool> saveBody(Outcome o);
  QCoro::Task<bool> importBody(QString text, ImportSteps steps, ConfirmImport ask);
  QCoro::Task<void> finishStored(QString messageKey);
  void reportFailure(const Outcome& o, const char* step);

  EditorSteps steps_;
  bool busy_ = false;
  async::FlowKeeper flows_;
};

}  // namespace lists
