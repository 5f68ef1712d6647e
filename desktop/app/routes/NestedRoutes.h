// The home shell's nested navigator (id 1): which page, binding and
// transition a route name gets.
#pragma once

#include <QString>
#include <QVariantMap>

struct NestedRoute {
  QString settingsName;         // the name as given ("/country" when none), query included
  QString row;                  // the table row: "/country" ... or "" for the fallback
  QString page;                 // the page's type name
  QString binding;              // its binding ("" for none)
  bool entryAnimation = false;  // instant route: the page fades and rises in by itself
  int durationMs = 300;         // 0 for the instant routes, else the 300 ms zoom
  bool argsToBinding = false;   // the editors hand the route arguments to their binding
  QVariantMap params;           // the query after "?" (the redeem centre reads "tab")
  QVariantMap arguments;        // the route arguments as given
  // The registered page of the row ("/country" for the fallback).
  QString pageRoute() const { return row.isEmpty() ? QStringLiteral("/country") : row; }
};

namespace NestedRoutes {
NestedRoute onGenerateRoute(const QString& name, const QVariantMap& arguments = {});
// By the bare name (no leading "/"): 0 or 300 ms, and whether it is an instant route.
int _durationFor(const QString& bareName);
bool _transitionFor(const QString& bareName);  // true: no page transition (instant)
}  // namespace NestedRoutes
