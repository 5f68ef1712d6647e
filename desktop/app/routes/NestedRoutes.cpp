/*
 * Turns a route name for the nested navigator into a NestedRoute: the query is split off, and the
 * bare name is looked up in a fixed table for page, binding and transition. A name the table lacks
 * shows the country page but keeps its own settingsName.
 */
#include "app/routes/NestedRoutes.h"

#include <QUrlQuery>

namespace {

struct Row {
  const char* name;
  const char* page;
  const char* binding;
  bool entryAnimation;
  bool argsToBinding;
};

const Row kRows[] = {
    {"country", "CountryView", "CountryBinding", true, false},
    {"settings", "SettingsView", "SettingsBinding", true, false},
    {"login", "LoginView", "LoginBinding", true, false},
    {"network", "NetworkView", "NetworkBinding", true, false},
    {"market", "MarketView", "MarketBinding", true, false},
    {"register", "RegisterView", "RegisterBinding", true, false},
    {"web", "WebView", "WebBinding", false, false},
    {"userinfo", "UserinfoView", "UserinfoBinding", true, false},
    {"account", "AccountView", "AccountBinding", false, false},
    {"updatepass", "UpdatepassView", "UpdatepassBinding", false, false},
    {"addnode", "AddnodeView", "AddnodeBinding", false, true},
    {"addrule", "AddruleView", "AddruleBinding", false, true},
    {"adddns", "AdddnsView", "AdddnsBinding", false, true},
    {"notify_center", "NotifyCenterView", "", true, false},
    {"order_history", "OrderHistoryView", "OrderHistoryBinding", true, false},
    {"redeem", "RedeemView", "RedeemBinding", true, false},
};

// Exact, case-sensitive match. The pointer goes into the static table, so it stays valid; null
// means no row.
const Row* findRow(const QString& bare) {
  for (const Row& r : kRows)
    if (bare == QLatin1String(r.name)) return &r;
  return nullptr;
}

}  // namespace

namespace NestedRoutes {

bool _transitionFor(const QString& bareName) {
  const Row* r = findRow(bareName);
  return r && r->entryAnimation;
}

int _durationFor(const QString& bareName) { return _transitionFor(bareName) ? 0 : 300; }

NestedRoute onGenerateRoute(const QString& nameIn, const QVariantMap& arguments) {
  NestedRoute out;
  out.settingsName = nameIn.isEmpty() ? QStringLiteral("/country") : nameIn;
  out.arguments = arguments;
  QString name = out.settingsName;
  // Only one leading slash goes: "/redeem?tab=codes" becomes "redeem?tab=codes", then "redeem"
  // with tab=codes in params.
  if (name.startsWith('/')) name.remove(0, 1);
  const qsizetype q = name.indexOf('?');
  if (q >= 0) {
    const QUrlQuery query(name.mid(q + 1));
    // A key given twice keeps its last value, as insert replaces.
    for (const auto& [k, v] : query.queryItems(QUrl::FullyDecoded)) out.params.insert(k, v);
    name = name.left(q);
  }
  const Row* r = findRow(name);
  if (r) {
    out.row = "/" + QLatin1String(r->name);
    out.page = r->page;
    out.binding = r->binding;
    out.argsToBinding = r->argsToBinding;
  } else {
    // row stays empty here, which is how pageRoute() recognises the fallback.
    out.page = QStringLiteral("CountryView");
    out.binding = QStringLiteral("CountryBinding");
  }
  // Looked up by the name asked for, not the page chosen: "country" gets 0 ms, an unknown name 300
  // ms on the same page.
  out.entryAnimation = _transitionFor(name);
  out.durationMs = _durationFor(name);
  return out;
}

}  // namespace NestedRoutes
