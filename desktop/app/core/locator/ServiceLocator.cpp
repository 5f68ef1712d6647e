/*
 * Removes controllers singly, by scope or all together, with removeId keeping the map and the
 * registration order in step.
 */
#include "app/core/locator/ServiceLocator.h"

#include <algorithm>

ServiceLocator& ServiceLocator::instance() {
  static ServiceLocator* s = new ServiceLocator;  // controllers outlive every screen
  return *s;
}

bool ServiceLocator::removeId(std::type_index id, bool force) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.permanent && !force) return false;
  // Taken out of the map first, so an onClose may look up or register controllers without meeting
  // its own entry or a stale iterator.
  Entry e = std::move(it->second);
  entries_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  e.holder.reset();  // onClose runs here, after the entry is gone
  return true;
}

void ServiceLocator::reset() {
  while (!order_.empty()) removeId(order_.back(), true);
}

void ServiceLocator::closeScope(int scope) {
  if (scope == 0) return;
  // Collected first because removeId changes order_, which would invalidate the iterators of the
  // loop.
  std::vector<std::type_index> mine;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    const Entry& e = entries_.at(*it);
    if (e.scope == scope && !e.permanent) mine.push_back(*it);
  }
  for (const std::type_index& id : mine) removeId(id, false);
}
