// The QML face of the account screens' controllers: one context object
// "Account" whose members are the live controllers of the open pages (null
// while a page is closed), so a page binds to "Account.login.accountField".
#pragma once

#include <QObject>
#include <QPointer>

class AccountScreens : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* login READ login NOTIFY changed)
  Q_PROPERTY(QObject* registration READ registration NOTIFY changed)
  Q_PROPERTY(QObject* settings READ settings NOTIFY changed)
  Q_PROPERTY(QObject* userinfo READ userinfo NOTIFY changed)
  Q_PROPERTY(QObject* account READ account NOTIFY changed)
  Q_PROPERTY(QObject* updatepass READ updatepass NOTIFY changed)
  Q_PROPERTY(QObject* web READ web NOTIFY changed)
  Q_PROPERTY(QObject* market READ market NOTIFY changed)

 public:
  enum Slot { Login, Registration, Settings, Userinfo, Account, Updatepass, Web, Market, SlotCount };
  static AccountScreens& instance();
  // Sets "Account" on the client's engines (idempotent).
  static void expose();

  void set(Slot slot, QObject* controller);
  // Clears the slot only while it still holds this controller.
  void clear(Slot slot, QObject* controller);

  QObject* login() const { return slots_[Login]; }
  QObject* registration() const { return slots_[Registration]; }
  QObject* settings() const { return slots_[Settings]; }
  QObject* userinfo() const { return slots_[Userinfo]; }
  QObject* account() const { return slots_[Account]; }
  QObject* updatepass() const { return slots_[Updatepass]; }
  QObject* web() const { return slots_[Web]; }
  QObject* market() const { return slots_[Market]; }

 signals:
  void changed();

 private:
  QPointer<QObject> slots_[SlotCount];
};
