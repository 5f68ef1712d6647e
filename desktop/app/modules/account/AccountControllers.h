// The account page ("/account": sign-out, account deletion), the password
// page ("/updatepass") and the store and web page shells.
#pragma once

#include <QObject>
#include <QString>

#include "app/modules/account/AccountCommon.h"

class AccountController : public QObject, public async::KeptFlows {
  Q_OBJECT

 public:
  AccountController();
  void onInit();
  void onClose();

  // The cards: each confirms first, then runs its request.
  Q_INVOKABLE void delCli();  // sign-out
  Q_INVOKABLE void delAll();  // account deletion
  QCoro::Task<void> confirmThenLogout();
  QCoro::Task<void> confirmThenDeluser();
  QCoro::Task<void> logout();
  QCoro::Task<void> deluser();

  account::Post post;
  // The modal confirmation (default: UiFeedback::confirm).
  std::function<QCoro::Task<bool>(QString title, QString text)> confirm;

 private:
  QCoro::Task<void> leave(const QString& path, bool offlineIsFine);
};

class UpdatepassController : public QObject, public async::KeptFlows {
  Q_OBJECT
  Q_PROPERTY(QString passwordField READ passwordField WRITE setPasswordField NOTIFY changed)
  Q_PROPERTY(QString backLabelSuffix READ backLabelSuffix NOTIFY changed)

 public:
  UpdatepassController();
  void onInit();
  void onClose();

  QString passwordField() const { return password_; }
  void setPasswordField(const QString& t);
  QString backLabelSuffix() const { return backLabelSuffix_; }

  static bool valid(const QString& password);
  Q_INVOKABLE void submit();
  QCoro::Task<void> save();

  account::Post post;

 signals:
  void changed();

 private:
  QString password_;
  QString backLabelSuffix_;
};

class MarketController : public QObject {
  Q_OBJECT
 public:
  void onInit();
  void onClose();
};

// The customer-service page. This client has no embedded browser: the
// address is formed, the view cannot be made, and the page shows the
// page-error display in its place.
class WebController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString address READ address CONSTANT)
  Q_PROPERTY(bool viewReady READ viewReady CONSTANT)

 public:
  void onInit();
  void onClose();
  QString address() const { return address_; }
  bool viewReady() const { return viewReady_; }
  // "service" + "?u=" + the user name (percent-encoded); "" when "service" is empty.
  static QString serviceAddress(const QString& service, const QString& username);

 private:
  QString address_;
  bool viewReady_ = false;
};
