// The root navigator's route table and the navigators of the client.
#pragma once

#include <QList>
#include <optional>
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

// Told of every change of a navigator's stack (the home shell reports the
// shown nested route to its controller). Each gets the name of the route's
// settings, or "" for the other side when there is none.
class NavigatorObserver {
 public:
  virtual ~NavigatorObserver() = default;
  virtual void didPush(const QString& route, const QString& previous) = 0;
  virtual void didReplace(const QString& route, const QString& old) = 0;
  virtual void didPop(const QString& route, const QString& previous) = 0;
  virtual void didRemove(const QString& route, const QString& previous) = 0;
};

// One navigator: the root (id 0, named routes, whole-stack replacement) or
// the home shell's nested navigator (id 1, the table of NestedRoutes). Views
// follow its signals; pages come from PageRegistry, else a placeholder page.
// Each stack entry owns the controllers its binding registered: they are
// closed when the entry leaves the stack, unless registered permanently.
class Navigator : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString currentRoute READ currentRoute NOTIFY changed)
  Q_PROPERTY(int depth READ depth NOTIFY changed)
  Q_PROPERTY(int navigatorId READ id CONSTANT)

 public:
  explicit Navigator(int id, QObject* parent = nullptr);
  ~Navigator() override;

  int id() const { return id_; }
  QString currentRoute() const { return stack_.isEmpty() ? QString() : stack_.last().name; }
  int depth() const { return int(stack_.size()); }
  QStringList stack() const;

  // Pushes a page; a name equal to the current route does nothing.
  Q_INVOKABLE bool toNamed(const QString& name, const QVariantMap& args = {});
  // Replaces the whole stack with one page.
  Q_INVOKABLE bool offAllNamed(const QString& name, const QVariantMap& args = {});
  Q_INVOKABLE bool back();
  // Empties the stack (the view that showed it is gone), closing its controllers.
  Q_INVOKABLE void clear();

  void addObserver(NavigatorObserver* o);
  void removeObserver(NavigatorObserver* o);

  // The route a name resolves to on this navigator (empty: none).
  QString resolve(const QString& name) const;
  static QUrl placeholderPage();
  static QUrl nestedPlaceholderPage();
  static QUrl pageErrorPage();

 signals:
  // options: "durationMs" (0: no transition), "entryAnimation", "params"
  // (the query), "page" (the page's type name).
  void pushed(const QUrl& page, const QString& route, const QVariantMap& args, const QVariantMap& options);
  void replacedAll(const QUrl& page, const QString& route, const QVariantMap& args,
                   const QVariantMap& options);
  void popped(const QVariantMap& options);
  void changed();

 private:
  struct Entry {
    QString name;
    int scope = 0;
    int durationMs = 0;
  };
  struct Opened {
    QUrl page;
    QVariantMap options;
    Entry entry;
    QString route;
  };
  std::optional<Opened> open(const QString& name, const QVariantMap& args);

  int id_;
  QList<Entry> stack_;
  QList<NavigatorObserver*> observers_;
};

namespace Navigation {
Navigator* root();    // id 0
Navigator* nested();  // id 1
// The client's push by name: always on the nested navigator. A query
// ("/redeem?tab=codes") becomes route arguments.
bool toNamed(const QString& name, const QVariantMap& args = {});
bool offAllNamed(const QString& name, const QVariantMap& args = {});  // root
}  // namespace Navigation
