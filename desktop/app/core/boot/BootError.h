// A start-up failure of the client and the texts of its screen.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <exception>
#include <optional>

enum class BootErrorType {
  runtimeMissing,
  sqliteInit,
  storageAccess,
  windowManager,
  daemonStart,
  daemonNotResponding,
  noAdmin,
  unknown
};

QString bootErrorTypeName(BootErrorType type);  // "noAdmin"
QString bootErrorTypeText(BootErrorType type);  // "BootErrorType.noAdmin"

class BootError {
 public:
  BootError(QString message, BootErrorType type, std::optional<QDateTime> occurredAt = std::nullopt);
  BootError() : BootError(QString(), BootErrorType::unknown) {}

  // Classifies an error by its text; the message is that text.
  static BootError fromException(const QString& errorText,
                                 std::optional<BootErrorType> fallback = std::nullopt);
  static BootError fromException(const std::exception& e,
                                 std::optional<BootErrorType> fallback = std::nullopt);

  BootErrorType type;
  QString message;
  QDateTime occurredAt;

  // "stage: <type>\ntime: <ISO 8601>\nerror: <message>"
  QString detailsText() const;
};

// The boot error screen's own text table ("zh", "en", "ru").
namespace BootErrorL10n {
QString t(const QString& key, const QString& lang);
QString titleFor(BootErrorType type, const QString& lang);
QStringList causesFor(BootErrorType type, const QString& lang);
QStringList actionsFor(BootErrorType type, const QString& lang);
QString detectLang(const QString& localeTag);
QStringList keys();
}  // namespace BootErrorL10n
