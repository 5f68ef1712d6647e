// The client's four translation tables and the lookup every screen uses.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTranslator>

using TrParams = QList<QPair<QString, QString>>;

class AppTranslation {
 public:
  AppTranslation() = delete;

  // The locales in table order: zh_CN, en_US, ru_RU, zh_TW.
  static const QStringList& locales();
  // locale -> key -> text.
  static const QHash<QString, QHash<QString, QString>>& translations();

  // Exact locale, else the same language (the later table wins), else zh_TW, else the key.
  static QString translate(const QString& key, const QString& locale);
  // Then every "@name" is replaced by its value, in the order given.
  static QString translate(const QString& key, const QString& locale, const TrParams& params);
};

// Tells whoever builds texts in C++ that the display locale changed: the
// texts are rebuilt from the new tables at once, not at the next redraw.
class TrLocale : public QObject {
  Q_OBJECT
 public:
  static TrLocale& instance();
 signals:
  void changed();
};

// The current locale of the application and its shorthands.
namespace Tr {
inline const QString kFallbackLocale = QStringLiteral("zh_TW");
// A different locale emits TrLocale::changed after the switch.
void setLocale(const QString& locale);
QString locale();
QString t(const QString& key);
QString tp(const QString& key, const TrParams& params);
}  // namespace Tr

// Lets QML's qsTr read the tables by key; install once, retranslate on change.
class TableTranslator : public QTranslator {
 public:
  using QTranslator::QTranslator;
  QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                    int n = -1) const override;
  bool isEmpty() const override { return false; }
};
