// The DNS entry editor (route "/adddns"): a new entry, an edit of one, or
// the import of a DNS exchange text (shown for confirmation first).
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

#include <qcoro/qcorotask.h>

#include "app/modules/network/editors/EditorFlow.h"

class AdddnsController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString nameField MEMBER nameField NOTIFY formChanged)
  Q_PROPERTY(QString ipField MEMBER ipField NOTIFY formChanged)
  Q_PROPERTY(QString hostField MEMBER hostField NOTIFY formChanged)
  Q_PROPERTY(QString urlField MEMBER urlField NOTIFY formChanged)
  Q_PROPERTY(QString importField MEMBER importField NOTIFY formChanged)
  Q_PROPERTY(bool importMode READ importMode NOTIFY modeChanged)
 public:
  explicit AdddnsController(QVariantMap routeArgs = {});

  QVariantMap routeArgs;
  QString nameField, ipField, hostField, urlField, importField, idField;
  bool importMode() const { return importMode_; }

  void onInit();
  Q_INVOKABLE void setImp();
  Q_INVOKABLE void save();
  // The import button: the empty text is refused here, else impDns.
  Q_INVOKABLE void importPressed();
  QCoro::Task<bool> saveFlow();
  QCoro::Task<bool> impDns();

  std::function<void()> closePage;
  std::function<QCoro::Task<bool>(QString, QString)> confirmImport;
  async::FlowKeeper& flowKeeper() { return editor_.keeper(); }

 signals:
  void formChanged();
  void modeChanged();

 private:
  bool importMode_ = false;
  lists::EditorFlow editor_;
};
