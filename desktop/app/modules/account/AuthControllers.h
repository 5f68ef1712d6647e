// The sign-in ("/login") and registration ("/register") pages' controllers.
// The typed texts live only here, in memory, while the page lives; the
// password goes to the service and nowhere else (no log line, no store).
#pragma once

#include <QObject>
#include <QString>

#include "app/modules/account/AccountCommon.h"

class LoginController : public QObject, public async::KeptFlows {
  Q_OBJECT
  Q_PROPERTY(QString accountField READ accountField WRITE setAccountField NOTIFY fieldsChanged)
  Q_PROPERTY(QString passwordField READ passwordField WRITE setPasswordField NOTIFY fieldsChanged)

 public:
  LoginController();
  void onInit();
  void onClose();

  QString accountField() const { return account_; }
  QString passwordField() const { return password_; }
  void setAccountField(const QString& t);
  void setPasswordField(const QString& t);

  // The first failed check's translation key, or "" when both pass.
  static QString validate(const QString& account, const QString& password);

  Q_INVOKABLE void submit();  // the button: save(), not awaited
  QCoro::Task<void> save();

  account::Post post;
  account::SignedIn signedIn;

 signals:
  void fieldsChanged();

 private:
  QString account_;
  QString password_;
};

class RegisterController : public QObject, public async::KeptFlows {
  Q_OBJECT
  Q_PROPERTY(QString accountField READ accountField WRITE setAccountField NOTIFY fieldsChanged)
  Q_PROPERTY(QString passwordField READ passwordField WRITE setPasswordField NOTIFY fieldsChanged)
  Q_PROPERTY(QString inviteCodeField READ inviteCodeField WRITE setInviteCodeField NOTIFY fieldsChanged)

 public:
  RegisterController();
  void onInit();
  void onClose();

  QString accountField() const { return account_; }
  QString passwordField() const { return password_; }
  QString inviteCodeField() const { return invite_; }
  void setAccountField(const QString& t);
  void setPasswordField(const QString& t);
  void setInviteCodeField(const QString& t);

  // The first failed check's translation key, or "" when all pass.
  static QString validate(const QString& account, const QString& password);

  Q_INVOKABLE void submit();
  QCoro::Task<void> registerAccount();  // "register" is a C++ keyword

  account::Post post;
  account::SignedIn signedIn;

 signals:
  void fieldsChanged();

 private:
  QString account_;
  QString password_;
  QString invite_;
};
