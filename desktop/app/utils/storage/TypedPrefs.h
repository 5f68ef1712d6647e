// The preferences store as the session store and the device id see it: typed
// values under plain keys, kept in memory and written behind by the store.
#pragma once

#include <QHash>
#include <QString>
#include <QVariant>
#include <optional>

namespace storage {

class TypedPrefs {
 public:
  virtual ~TypedPrefs() = default;
  virtual std::optional<QVariant> get(const QString& key) = 0;
  virtual void set(const QString& key, const QVariant& value) = 0;
  // A missing key is no error.
  virtual void remove(const QString& key) = 0;

  // Process-wide store: the client's preferences file unless another store
  // is installed (nullptr restores the default).
  static TypedPrefs& instance();
  static void setInstance(TypedPrefs* store);
};

// Over the client's preferences file (PreferencesFile). The file holds
// texts, so integers are written as decimal text.
class FileTypedPrefs : public TypedPrefs {
 public:
  std::optional<QVariant> get(const QString& key) override;
  void set(const QString& key, const QVariant& value) override;
  void remove(const QString& key) override;
};

// Values in memory only (before the real store is installed, and for tools).
class MemoryTypedPrefs : public TypedPrefs {
 public:
  std::optional<QVariant> get(const QString& key) override;
  void set(const QString& key, const QVariant& value) override;
  void remove(const QString& key) override;
  bool contains(const QString& key) const { return values_.contains(key); }

 private:
  QHash<QString, QVariant> values_;
};

// Kind-checked reads: a value of another kind counts as absent. An integer
// may also come as the decimal text it was written as.
std::optional<QString> textOf(const std::optional<QVariant>& v);
std::optional<qint64> integerOf(const std::optional<QVariant>& v);

}  // namespace storage
