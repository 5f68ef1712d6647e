/*
 * Passes each preference call straight to PreferencesFile::instance(), once as a task and once as
 * a plain call; the task bodies never suspend.
 */
#include "app/utils/cache/Cache.h"

#include "app/utils/cache/PreferencesFile.h"

// The key is taken by value so that it lives in the coroutine frame. A PreferencesError surfaces
// when the task is awaited.
QCoro::Task<std::optional<QString>> PreferencesHelper::getData(QString key) const {
  co_return PreferencesFile::instance().getString(key);
}

QCoro::Task<> PreferencesHelper::saveData(QString key, QString value) const {
  PreferencesFile::instance().setString(key, value);
  co_return;
}

QCoro::Task<> PreferencesHelper::removeData(QString key) const {
  PreferencesFile::instance().remove(key);
  co_return;
}

// Here a PreferencesError leaves the call directly.
std::optional<QString> PreferencesHelper::getDataNow(const QString& key) const {
  return PreferencesFile::instance().getString(key);
}

void PreferencesHelper::saveDataNow(const QString& key, const QString& value) const {
  PreferencesFile::instance().setString(key, value);
}

void PreferencesHelper::removeDataNow(const QString& key) const { PreferencesFile::instance().remove(key); }
