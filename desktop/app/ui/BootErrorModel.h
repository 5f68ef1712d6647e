// What the boot error screen shows for one BootError, in the machine's language.
#pragma once

#include <QObject>
#include <QStringList>

#include "app/core/boot/BootError.h"

// Offers one boot error to QML as ready texts plus two flags that change. The error and language
// are set only in the constructor, so the texts built from them are CONSTANT properties;
// detailsExpanded, copied and copyText have notify signals instead. Labels come from the
// translation table by key, the problem, causes and actions by error type, and the details from
// the error itself.
class BootErrorModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString lang READ lang CONSTANT)
  Q_PROPERTY(QString titleText READ titleText CONSTANT)
  Q_PROPERTY(QString problemLabel READ problemLabel CONSTANT)
  Q_PROPERTY(QString problem READ problem CONSTANT)
  Q_PROPERTY(QString causesLabel READ causesLabel CONSTANT)
  Q_PROPERTY(QStringList causeLines READ causeLines CONSTANT)
  Q_PROPERTY(QString actionsLabel READ actionsLabel CONSTANT)
  Q_PROPERTY(QStringList actionLines READ actionLines CONSTANT)
  Q_PROPERTY(QString exitText READ exitText CONSTANT)
  Q_PROPERTY(QString detailsLabel READ detailsLabel CONSTANT)
  Q_PROPERTY(QString detailsText READ detailsText CONSTANT)
  Q_PROPERTY(bool detailsExpanded READ detailsExpanded WRITE setDetailsExpanded NOTIFY detailsExpandedChanged)
  Q_PROPERTY(bool copied READ copied NOTIFY copiedChanged)
  Q_PROPERTY(QString copyText READ copyText NOTIFY copiedChanged)

 public:
  // localeTag: the platform locale as a language tag ("ru-RU").
  BootErrorModel(BootError error, const QString& localeTag, QObject* parent = nullptr);

  QString lang() const { return lang_; }
  QString titleText() const { return t("title"); }
  QString problemLabel() const { return t("problem_label"); }
  QString problem() const { return BootErrorL10n::titleFor(error_.type, lang_); }
  QString causesLabel() const { return t("causes_label"); }
  QStringList causeLines() const;  // "• cause"
  QString actionsLabel() const { return t("actions_label"); }
  QStringList actionLines() const;  // "1. action"
  QString exitText() const { return t("btn_exit"); }
  QString detailsLabel() const { return t("details_label"); }
  QString detailsText() const { return error_.detailsText(); }
  bool detailsExpanded() const { return detailsExpanded_; }
  void setDetailsExpanded(bool expanded);
  bool copied() const { return copied_; }
  // Follows copied_, so it shares copiedChanged: one signal updates both the flag and the button
  // text.
  QString copyText() const { return t(copied_ ? "copied" : "btn_copy_details"); }
  // The reference is valid only as long as the model lives.
  const BootError& error() const { return error_; }

  // Goes through the setter, so detailsExpandedChanged is emitted.
  Q_INVOKABLE void toggleDetails() { setDetailsExpanded(!detailsExpanded_); }
  // Puts the details on the clipboard; the button reads "copied" for 2 s.
  Q_INVOKABLE void copyDetails();
  Q_INVOKABLE void exitApp();

  // In milliseconds and shared by all models; it is read when copyDetails starts its timer, so a
  // change affects later copies only.
  static inline int copiedMs = 2000;

 signals:
  void detailsExpandedChanged();
  void copiedChanged();

 private:
  QString t(const char* key) const { return BootErrorL10n::t(QString::fromLatin1(key), lang_); }

  // Must stay declared before detailsExpanded_, whose initialiser reads error_.type; members are
  // initialised in declaration order.
  BootError error_;
  QString lang_;
  bool detailsExpanded_;
  bool copied_ = false;
};
