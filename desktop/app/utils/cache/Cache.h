// Narrow access of the application to its preferences (text values).
#pragma once

#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

// Every preference the application names is stored under keyPrefix + name.
inline const QString keyPrefix = QStringLiteral("V_");

class PreferencesHelper {
 public:
  // Each call works on the one process-wide store. Store failures are thrown.
  QCoro::Task<std::optional<QString>> getData(QString key) const;
  QCoro::Task<> saveData(QString key, QString value) const;
  QCoro::Task<> removeData(QString key) const;

  // The same without a task, for code that cannot await.
  std::optional<QString> getDataNow(const QString& key) const;
  void saveDataNow(const QString& key, const QString& value) const;
  void removeDataNow(const QString& key) const;
};

class Cache {
 public:
  Cache() = delete;
  static inline const PreferencesHelper P{};
};
