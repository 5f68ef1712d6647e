/*
 * Holds the controllers of the open account pages for QML, with one signal for a change in any
 * slot. The object is never deleted, so the engines' pointer to it stays valid.
 */
#include "app/modules/account/AccountScreens.h"

#include "app/ui/UiShell.h"

AccountScreens& AccountScreens::instance() {
  static AccountScreens* s = new AccountScreens;
  return *s;
}

void AccountScreens::expose() {
  UiShell::instance().setContextObject(QStringLiteral("Account"), &instance());
}

void AccountScreens::set(Slot slot, QObject* controller) {
  slots_[slot] = controller;
  emit changed();
}

// A newer controller may already hold the slot when an older one closes; that late call must not
// empty it.
void AccountScreens::clear(Slot slot, QObject* controller) {
  if (slots_[slot] != controller) return;
  slots_[slot] = nullptr;
  emit changed();
}
