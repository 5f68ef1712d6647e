/*
 * Holds the root route table and moves the page stacks of the root and nested navigators.
 * toNamed() and offAllNamed() pass through open(), which resolves the name, opens a ServiceLocator
 * scope and runs the page's binding inside it. The resulting entry goes onto the stack before
 * signals and observers report it, so they read the new current route. The scope travels with its
 * entry and is closed when the entry leaves the stack, which ties the controllers' lifetime to the
 * page. A root name must be checked before a scope is opened or the stack emptied.
 */
#include "app/routes/AppPages.h"

#include <QUrlQuery>

#include "app/core/locator/Registry.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/routes/NestedRoutes.h"

namespace {

// One row as written in the table, with children named relative to their parent; routes() turns it
// into full names.
struct TableRow {
  const char* name;
  const char* page;
  const char* binding;
  QList<RouteEntry> children;
};

}  // namespace

// Joins and collapses doubled slashes: "/" and "/home" give "/home". The loop is needed because
// one replacement turns "////" into "//".
QString AppPages::joinRoute(const QString& parent, const QString& child) {
  QString joined = parent + child;
  while (joined.contains("//")) joined.replace("//", "/");
  return joined;
}

// Built on the first call and constant afterwards, so the pointers that find() returns into it
// stay valid.
const QList<RouteEntry>& AppPages::routes() {
  static const QList<RouteEntry> table = [] {
    const QList<TableRow> rows = {
        {"/home", "HomeView", "HomeBinding", {}},
        {"/network",
         "NetworkView",
         "NetworkBinding",
         {{"/addnode", "AddnodeView", "AddnodeBinding"},
          {"/addrule", "AddruleView", "AddruleBinding"},
          {"/adddns", "AdddnsView", "AdddnsBinding"}}},
        {"/market", "MarketView", "MarketBinding", {}},
        {"/web", "WebView", "WebBinding", {}},
        {"/userinfo", "UserinfoView", "UserinfoBinding", {}},
        {"/account",
         "AccountView",
         "AccountBinding",
         {{"/updatepass", "UpdatepassView", "UpdatepassBinding"}}},
        {"/redeem", "RedeemView", "RedeemBinding", {}},
        {"/order_history", "OrderHistoryView", "OrderHistoryBinding", {}},
        {"/splash", "SplashView", "SplashBinding", {}},
    };
    QList<RouteEntry> flat;
    for (const TableRow& r : rows) {
      // The parent comes before its children: "/network", then "/network/addnode". The 9 rows with
      // 4 children give 13 entries.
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

Navigator::~Navigator() = default;

QUrl Navigator::placeholderPage() { return QUrl(QStringLiteral("qrc:/qt/qml/Brimo/PendingPage.qml")); }
QUrl Navigator::nestedPlaceholderPage() {
  return QUrl(QStringLiteral("qrc:/qt/qml/Brimo/NestedPendingPage.qml"));
}
QUrl Navigator::pageErrorPage() { return QUrl(QStringLiteral("qrc:/qt/qml/Brimo/PageError.qml")); }

QStringList Navigator::stack() const {
  QStringList names;
  for (const Entry& e : stack_) names << e.name;
  return names;
}

// Null and repeated observers are ignored, so one observer is not told twice. Observers are not
// owned and must be removed before they are destroyed.
void Navigator::addObserver(NavigatorObserver* o) {
  if (o && !observers_.contains(o)) observers_ << o;
}
void Navigator::removeObserver(NavigatorObserver* o) { observers_.removeAll(o); }

QString Navigator::resolve(const QString& name) const {
  if (id_ == 0) return AppPages::find(name) ? name : QString();
  return NestedRoutes::onGenerateRoute(name).pageRoute();
}

namespace {
// Splits "/redeem?tab=codes" into the name "/redeem" and the argument tab=codes. A query value
// replaces an argument of the same key; without a question mark both stay as they are.
void splitQuery(QString& name, QVariantMap& args) {
  const qsizetype q = name.indexOf('?');
  if (q < 0) return;
  const QUrlQuery query(name.mid(q + 1));
  for (const auto& [k, v] : query.queryItems(QUrl::FullyDecoded)) args.insert(k, v);
  name = name.left(q);
}
}  // namespace

// Prepares a page without touching the stack. The caller must store the returned entry, since its
// scope is closed through the stack. An unknown root name returns before a scope exists, so
// nothing is left to close.
std::optional<Navigator::Opened> Navigator::open(const QString& nameIn, const QVariantMap& argsIn) {
  Opened o;
  QVariantMap bindingArgs;
  QString pageRoute;
  if (id_ == 0) {
    QString n = nameIn;
    QVariantMap args = argsIn;
    splitQuery(n, args);
    if (!AppPages::find(n)) return std::nullopt;
    o.route = n;
    o.entry.name = n;
    pageRoute = n;
    bindingArgs = args;
    o.options.insert("durationMs", 0);
  } else {
    const NestedRoute r = NestedRoutes::onGenerateRoute(nameIn, argsIn);
    o.route = r.settingsName;
    o.entry.name = r.settingsName;
    o.entry.durationMs = r.durationMs;
    pageRoute = r.pageRoute();
    // Decides only whether the binding sees the arguments; the view receives them with the signal
    // either way.
    if (r.argsToBinding) bindingArgs = argsIn;
    o.options.insert("durationMs", r.durationMs);
    o.options.insert("entryAnimation", r.entryAnimation);
    o.options.insert("params", r.params);
    o.options.insert("page", r.page);
  }
  ServiceLocator& loc = ServiceLocator::instance();
  // Opened even when a placeholder page follows, so that each entry has a scope to close.
  o.entry.scope = loc.openScope();
  const PageEntry* page = PageRegistry::find(id_, pageRoute);
  if (!page) {
    o.page = id_ == 0 ? placeholderPage() : nestedPlaceholderPage();
    return o;
  }
  if (page->binding) {
    // The binding must run under this guard so that the controllers it registers belong to this
    // entry.
    ScopeGuard scope(loc, o.entry.scope);
    page->binding(bindingArgs);
  }
  o.page = page->page;
  return o;
}

bool Navigator::toNamed(const QString& name, const QVariantMap& args) {
  // An empty name on the nested navigator is compared as "/country"; open() still gets the name as
  // it was passed.
  QString probe = name.isEmpty() && id_ == 1 ? QStringLiteral("/country") : name;
  if (id_ == 0) {
    QVariantMap ignored;
    // On the root, "/redeem?tab=codes" therefore counts as the current route when "/redeem" is
    // shown, and is not pushed again.
    splitQuery(probe, ignored);
  }
  if (probe == currentRoute()) return false;
  const auto o = open(name, args);
  if (!o) return false;
  const QString previous = currentRoute();
  stack_ << o->entry;
  emit pushed(o->page, o->route, args, o->options);
  emit changed();
  // Walks over a copy, so an observer may add or remove observers while it is being told.
  for (NavigatorObserver* ob : QList<NavigatorObserver*>(observers_)) ob->didPush(o->route, previous);
  return true;
}

bool Navigator::offAllNamed(const QString& name, const QVariantMap& args) {
  if (id_ == 0) {
    QString n = name;
    QVariantMap ignored;
    splitQuery(n, ignored);
    // Checked before the stack is emptied, so an unknown name leaves the present pages as they
    // are.
    if (!AppPages::find(n)) return false;
  }
  // The old pages' controllers go first, so that the new page's binding
  // registers fresh ones even for the same page.
  const QString old = currentRoute();
  const QList<Entry> removed = stack_;
  stack_.clear();
  // Closes from the top down, so a page's controllers go before those of the pages beneath it.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it)
    ServiceLocator::instance().closeScope(it->scope);
  const auto o = open(name, args);
  if (!o) return false;
  stack_ = {o->entry};
  emit replacedAll(o->page, o->route, args, o->options);
  emit changed();
  for (NavigatorObserver* ob : QList<NavigatorObserver*>(observers_)) ob->didReplace(o->route, old);
  return true;
}

bool Navigator::back() {
  // The last page stays; only clear() and offAllNamed() remove it.
  if (stack_.size() <= 1) return false;
  const Entry gone = stack_.takeLast();
  emit popped({{"durationMs", gone.durationMs}});
  emit changed();
  // Closed after the signals, so directly connected views hear of the pop while the controllers
  // still exist.
  ServiceLocator::instance().closeScope(gone.scope);
  for (NavigatorObserver* ob : QList<NavigatorObserver*>(observers_)) ob->didPop(gone.name, currentRoute());
  return true;
}

void Navigator::clear() {
  const QList<Entry> removed = stack_;
  stack_.clear();
  for (auto it = removed.rbegin(); it != removed.rend(); ++it)
    ServiceLocator::instance().closeScope(it->scope);
  // Views learn of this through changed() alone: no popped() is sent and no observer is called.
  if (!removed.isEmpty()) emit changed();
}

namespace Navigation {
Navigator* root() {
  // Created on first use and not deleted, so it stays usable until the process ends.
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
