// The rule editor (route "/addrule"): a new rule, an edit of one, or the
// import of a rule exchange text (new rules only). The decoded import is
// shown for confirmation before it is stored.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

#include <qcoro/qcorotask.h>

#include "app/modules/network/editors/EditorFlow.h"

class AddruleController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString nameField MEMBER nameField NOTIFY formChanged)
  Q_PROPERTY(QString descField MEMBER descField NOTIFY formChanged)
  Q_PROPERTY(QString forwardIpField MEMBER forwardIpField NOTIFY formChanged)
  Q_PROPERTY(QString forwardDomainField MEMBER forwardDomainField NOTIFY formChanged)
  Q_PROPERTY(QString letgoIpField MEMBER letgoIpField NOTIFY formChanged)
  Q_PROPERTY(QString letgoDomainField MEMBER letgoDomainField NOTIFY formChanged)
  Q_PROPERTY(QString importField MEMBER importField NOTIFY formChanged)
  Q_PROPERTY(bool importMode READ importMode NOTIFY modeChanged)
  Q_PROPERTY(bool isNew READ isNew NOTIFY modeChanged)
  Q_PROPERTY(int selectedDef READ selectedDef WRITE setDef NOTIFY modeChanged)
 public:
  explicit AddruleController(QVariantMap routeArgs = {});

  QVariantMap routeArgs;
  QString nameField, descField, forwardIpField, forwardDomainField, letgoIpField, letgoDomainField;
  QString idField;
  QString importField;
  bool importMode() const { return importMode_; }
  bool isNew() const { return isNew_; }
  int selectedDef() const { return selectedDef_; }

  void onInit();
  Q_INVOKABLE void setDef(int def);
  Q_INVOKABLE void setImp();
  Q_INVOKABLE void save();
  QCoro::Task<bool> saveFlow();
  QCoro::Task<bool> impData();

  std::function<void()> closePage;                                   // default: pop the nested navigator
  std::function<QCoro::Task<bool>(QString, QString)> confirmImport;  // default: the confirm dialog
  async::FlowKeeper& flowKeeper() { return editor_.keeper(); }

 signals:
  void formChanged();
  void modeChanged();

 private:
  void callFunc();
  bool importMode_ = false;
  bool isNew_ = false;
  int selectedDef_ = 0;
  lists::EditorFlow editor_;
};
