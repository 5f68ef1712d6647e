/*
 * Holds the boot controllers, hooks and pages in function-local statics, which are built on first
 * use, so a static registrar in another source file can add to them before main whatever the order
 * of static initialisation.
 */
#include "app/core/locator/Registry.h"

#include <QHash>
#include <algorithm>

namespace {
std::vector<BootControllerEntry>& controllers() {
  static std::vector<BootControllerEntry> v;
  return v;
}
QHash<int, QHash<QString, PageEntry>>& pages() {
  static QHash<int, QHash<QString, PageEntry>> p;
  return p;
}
}  // namespace

void BootControllers::add(BootControllerEntry entry) { controllers().push_back(std::move(entry)); }

std::vector<BootControllerEntry> BootControllers::ordered() {
  std::vector<BootControllerEntry> v = controllers();
  // Stable, so entries with equal order keep the order in which they were added; the stored list
  // itself is not sorted.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  return v;
}

void BootControllers::clear() { controllers().clear(); }

BootHooks& BootHooks::instance() {
  static BootHooks h;
  return h;
}

void PageRegistry::add(int navigator, PageEntry entry) {
  const QString route = entry.route;
  // A second entry for the same navigator and route replaces the first.
  pages()[navigator].insert(route, std::move(entry));
}

const PageEntry* PageRegistry::find(int navigator, const QString& route) {
  auto nav = pages().constFind(navigator);
  if (nav == pages().constEnd()) return nullptr;
  auto it = nav->constFind(route);
  // The pointer leads into the table, so a later add may invalidate it.
  return it == nav->constEnd() ? nullptr : &*it;
}

QStringList PageRegistry::routes(int navigator) { return pages().value(navigator).keys(); }
