// The root navigator's route table and the navigators of the client.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

struct RouteEntry {
  QString name;     // full name, children under their parent's name
  QString page;     // the page's type name
  QString binding;  // the binding that registers the page's controller
};

class AppPages {
 public:
  AppPages() = delete;
  static const QList<RouteEntry>& routes();
  static const RouteEntry* find(const QString& name);
  static QString joinRoute(const QString& parent, const QString& child);
  static inline const QString kInitialRoute = QStringLiteral("/splash");
};

// One navigator: the root (id 0, named routes, whole-stack replacement) or
// the home shell's nested navigator (id 1, its own resolver). Views follow
// its signals; pages come from PageRegistry, else a placeholder page.
class Navigator : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString currentRoute READ currentRoute NOTIFY changed)
  Q_PROPERTY(int depth READ depth NOTIFY changed)
  Q_PROPERTY(int navigatorId READ id CONSTANT)

 public:
  explicit Navigator(int id, QObject* parent = nullptr);

  int id() const { return id_; }
  QString currentRoute() const { return stack_.isEmpty() ? QString() : stack_.last(); }
  int depth() const { return int(stack_.size()); }
  QStringList stack() const { return stack_; }

  // Pushes a page; a name equal to the current route does nothing.
  Q_INVOKABLE bool toNamed(const QString& name, const QVariantMap& args = {});
  // Replaces the whole stack with one page.
  Q_INVOKABLE bool offAllNamed(const QString& name, const QVariantMap& args = {});
  Q_INVOKABLE bool back();

  // The route a name resolves to on this navigator (empty: none).
  QString resolve(const QString& name) const;
  static QUrl placeholderPage();
  static QUrl pageErrorPage();

 signals:
  void pushed(const QUrl& page, const QString& route, const QVariantMap& args);
  void replacedAll(const QUrl& page, const QString& route, const QVariantMap& args);
  void popped();
  void changed();

 private:
  QUrl open(const QString& route, const QVariantMap& args);

  int id_;
  QStringList stack_;
};

namespace Navigation {
Navigator* root();    // id 0
Navigator* nested();  // id 1
// The client's push by name: always on the nested navigator. A query
// ("/redeem?tab=codes") becomes route arguments.
bool toNamed(const QString& name, const QVariantMap& args = {});
bool offAllNamed(const QString& name, const QVariantMap& args = {});  // root
}  // namespace Navigation
