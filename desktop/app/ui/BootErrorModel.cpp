/*
 * Prepares the boot error texts as display lines and handles the screen's actions: expanding the
 * details, copying them and quitting. The language is fixed at construction.
 */
#include "app/ui/BootErrorModel.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

// The initialisers read error_.type, not error.type, because the parameter has already been moved
// from. These three types start with the details open.
BootErrorModel::BootErrorModel(BootError error, const QString& localeTag, QObject* parent)
    : QObject(parent),
      error_(std::move(error)),
      lang_(BootErrorL10n::detectLang(localeTag)),
      detailsExpanded_(error_.type == BootErrorType::daemonStart ||
                       error_.type == BootErrorType::daemonNotResponding ||
                       error_.type == BootErrorType::runtimeMissing) {}

QStringList BootErrorModel::causeLines() const {
  QStringList out;
  for (const QString& c : BootErrorL10n::causesFor(error_.type, lang_)) out << QStringLiteral("• ") + c;
  return out;
}

QStringList BootErrorModel::actionLines() const {
  QStringList out;
  const QStringList actions = BootErrorL10n::actionsFor(error_.type, lang_);
  for (int i = 0; i < actions.size(); ++i) out << QString::number(i + 1) + ". " + actions[i];
  return out;
}

void BootErrorModel::setDetailsExpanded(bool expanded) {
  // An unchanged value emits nothing, so bindings are not re-evaluated for no reason.
  if (expanded == detailsExpanded_) return;
  detailsExpanded_ = expanded;
  emit detailsExpandedChanged();
}

void BootErrorModel::copyDetails() {
  // The cast gives null under a plain QCoreApplication, which has no clipboard.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    app->clipboard()->setText(detailsText());
  }
  copied_ = true;
  emit copiedChanged();
  QPointer<BootErrorModel> self(this);
  // With this as context, Qt drops the timer when the model is destroyed.
  QTimer::singleShot(copiedMs, this, [self] {
    if (!self) return;
    self->copied_ = false;
    emit self->copiedChanged();
  });
}

void BootErrorModel::exitApp() { QCoreApplication::exit(0); }
