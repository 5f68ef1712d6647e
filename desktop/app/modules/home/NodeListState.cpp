/*
 * Keeps fold states by subscription id and latency texts by node code, emitting changed() after
 * each write so views can read again.
 */
#include "app/modules/home/NodeListState.h"

bool NodeListState::isSubscriptionExpanded(const QString& id) const {
  const auto it = expanded_.constFind(id);
  return it != expanded_.constEnd() && it->toBool();
}

void NodeListState::toggleSubscription(const QString& id) {
  // An unknown id counts as folded, so its first toggle unfolds it.
  expanded_.insert(id, !isSubscriptionExpanded(id));
  emit changed();
}

QString NodeListState::latencyOf(const QString& code) const {
  if (code.isEmpty()) return {};
  return latencies_.value(code).toString();
}

void NodeListState::setLatency(const QString& code, const QString& text) {
  if (code.isEmpty()) return;
  latencies_.insert(code, text);
  emit changed();
}
