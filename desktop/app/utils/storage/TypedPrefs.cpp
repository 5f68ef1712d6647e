/*
 * Puts one key-value interface over two stores, the preferences file and a hash in memory, and
 * converts what they return into text or integers. Callers reach the active store through
 * instance(), which a global pointer can redirect. The file store writes values as text, which is
 * why integerOf accepts decimal text besides numeric variants.
 */
#include "app/utils/storage/TypedPrefs.h"

#include "app/utils/cache/PreferencesFile.h"

#include <QRegularExpression>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace storage {
namespace {
// Not owned: whoever installs a store must keep it alive while it is in use. Null selects the file
// store.
TypedPrefs* g_store = nullptr;
}

TypedPrefs& TypedPrefs::instance() {
  static FileTypedPrefs preferences;
  // Chosen anew on each call, but a reference kept from an earlier call, as AppDeviceId does,
  // stays with the store it came from.
  return g_store ? *g_store : preferences;
}

std::optional<QVariant> FileTypedPrefs::get(const QString& key) {
  const QJsonObject all = PreferencesFile::instance().all();
  auto it = all.constFind(key);
  // A JSON null counts as absent, the same as a missing key.
  if (it == all.constEnd() || it->isNull() || it->isUndefined()) return std::nullopt;
  return it->toVariant();
}

void FileTypedPrefs::set(const QString& key, const QVariant& value) {
  PreferencesFile::instance().setString(key, value.toString());
}

void FileTypedPrefs::remove(const QString& key) { PreferencesFile::instance().remove(key); }

void TypedPrefs::setInstance(TypedPrefs* store) { g_store = store; }

std::optional<QVariant> MemoryTypedPrefs::get(const QString& key) {
  auto it = values_.constFind(key);
  if (it == values_.constEnd()) return std::nullopt;
  return *it;
}

void MemoryTypedPrefs::set(const QString& key, const QVariant& value) { values_.insert(key, value); }

void MemoryTypedPrefs::remove(const QString& key) { values_.remove(key); }

std::optional<QString> textOf(const std::optional<QVariant>& v) {
  if (!v || v->typeId() != QMetaType::QString) return std::nullopt;
  return v->toString();
}

std::optional<qint64> integerOf(const std::optional<QVariant>& v) {
  if (!v) return std::nullopt;
  switch (v->typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::Long: return v->toLongLong();
    case QMetaType::ULongLong:
    case QMetaType::ULong:
      // A larger unsigned value would turn negative in qint64, so it reads as absent.
      if (v->toULongLong() > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) return std::nullopt;
      return v->toLongLong();
    case QMetaType::Double: {
      // Stores that keep JSON numbers hand integers back as doubles.
      double d = v->toDouble();
      // The bound lies just below 2^53, up to which a double holds every integer exactly. 3.5, NaN
      // and infinities are refused.
      if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return std::nullopt;
      return static_cast<qint64>(d);
    }
    case QMetaType::QString: {
      // Eighteen digits always fit in qint64, so the conversion below cannot overflow.
      static const QRegularExpression decimal(QStringLiteral("^-?[0-9]{1,18}$"));
      const QString t = v->toString();
      if (!decimal.match(t).hasMatch()) return std::nullopt;
      return t.toLongLong();
    }
    default: return std::nullopt;
  }
}

}  // namespace storage
