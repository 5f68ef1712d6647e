#include "app/routes/AppPages.h"

#include <QUrlQuery>

#include "app/core/locator/Registry.h"

namespace {

struct TableRow {
  const char* name;
  const char* page;
  const char* binding;
  QList<RouteEntry> children;
};

}  // namespace

QString AppPages::joinRoute(const QString& parent, const QString& child) {
  QString joined = parent + child;
  while (joined.contains("//")) joined.replace("//", "/");
  return joined;
}

const QList<RouteEntry>& AppPages::routes() {
  static const QList<RouteEntry> table = [] {
    const QList<TableRow> rows = {
        {"/home", "HomeView", "HomeBinding", {}},
        {"/network", "NetworkView", "NetworkBinding",
         {{"/addnode", "AddnodeView", "AddnodeBinding"},
          {"/addrule", "AddruleView", "AddruleBinding"},
          {"/adddns", "AdddnsView", "AdddnsBinding"}}},
        {"/market", "MarketView", "MarketBinding", {}},
        {"/web", "WebView", "WebBinding", {}},
        {"/userinfo", "UserinfoView", "UserinfoBinding", {}},
        {"/account", "AccountView", "AccountBinding", {{"/updatepass", "UpdatepassView", "UpdatepassBinding"}}},
        {"/redeem", "RedeemView", "RedeemBinding", {}},
        {"/order_history", "OrderHistoryView", "OrderHistoryBinding", {}},
        {"/splash", "SplashView", "SplashBinding", {}},
    };
    QList<RouteEntry> flat;
    for (const TableRow& r : rows) {
      flat << RouteEntry{r.name, r.page, r.binding};
      for (const RouteEntry& c : r.children) flat << RouteEntry{joinRoute(r.name, c.name), c.page, c.binding};
    }
    return flat;
  }();
  return table;
}

const RouteEntry* AppPages::find(const QString& name) {
  for (const RouteEntry& e : routes()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

Navigator::Navigator(int id, QObject* parent) : QObject(parent), id_(id) {}

QUrl Navigator::placeholderPage() { return QUrl(QStringLiteral("qrc:/qt/qml/Brimo/PendingPage.qml")); }
QUrl Navigator::pageErrorPage() { return QUrl(QStringLiteral("qrc:/qt/qml/Brimo/PageError.qml")); }

QString Navigator::resolve(const QString& name) const {
  if (id_ == 0) return AppPages::find(name) ? name : QString();
  // The nested navigator: no leading "/" needed, no name is the node list,
  // an unknown name falls back to it too.
  QString n = name.trimmed();
  while (n.startsWith('/')) n.remove(0, 1);
  if (n.isEmpty()) return QStringLiteral("/country");
  const QString route = "/" + n;
  if (PageRegistry::find(1, route)) return route;
  return QStringLiteral("/country");
}

QUrl Navigator::open(const QString& route, const QVariantMap& args) {
  const PageEntry* page = PageRegistry::find(id_, route);
  if (!page) return placeholderPage();
  if (page->binding) page->binding(args);
  return page->page;
}

namespace {
void splitQuery(QString& name, QVariantMap& args) {
  const qsizetype q = name.indexOf('?');
  if (q < 0) return;
  const QUrlQuery query(name.mid(q + 1));
  for (const auto& [k, v] : query.queryItems(QUrl::FullyDecoded)) args.insert(k, v);
  name = name.left(q);
}
}  // namespace

bool Navigator::toNamed(const QString& name, const QVariantMap& argsIn) {
  QString n = name;
  QVariantMap args = argsIn;
  splitQuery(n, args);
  const QString route = resolve(n);
  if (route.isEmpty() || route == currentRoute()) return false;
  const QUrl page = open(route, args);
  stack_ << route;
  emit pushed(page, route, args);
  emit changed();
  return true;
}

bool Navigator::offAllNamed(const QString& name, const QVariantMap& argsIn) {
  QString n = name;
  QVariantMap args = argsIn;
  splitQuery(n, args);
  const QString route = resolve(n);
  if (route.isEmpty()) return false;
  const QUrl page = open(route, args);
  stack_ = {route};
  emit replacedAll(page, route, args);
  emit changed();
  return true;
}

bool Navigator::back() {
  if (stack_.size() <= 1) return false;
  stack_.removeLast();
  emit popped();
  emit changed();
  return true;
}

namespace Navigation {
Navigator* root() {
  static Navigator* n = new Navigator(0);
  return n;
}
Navigator* nested() {
  static Navigator* n = new Navigator(1);
  return n;
}
bool toNamed(const QString& name, const QVariantMap& args) { return nested()->toNamed(name, args); }
bool offAllNamed(const QString& name, const QVariantMap& args) { return root()->offAllNamed(name, args); }
}  // namespace Navigation
