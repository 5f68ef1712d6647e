// NetworkController: the network screen (route "/network"): its tabs, the
// add button, the nodes tab's delete and edit, and the rule and DNS tabs'
// edit, export and delete. Registered permanently by the first visit, so the
// tab, the unfolded groups and the latency texts outlive the page.
#pragma once

#include <QSet>
#include <QString>
#include <nlohmann/json.hpp>

#include <qcoro/qcorotask.h>

#include "app/modules/home/NodeListState.h"

class NetworkController : public NodeListState {
  Q_OBJECT
  Q_PROPERTY(int selectedTab READ selectedTab WRITE setSe NOTIFY selectedTabChanged)
  Q_PROPERTY(int refreshCount READ refreshCount NOTIFY refreshCountChanged)
 public:
  using Json = nlohmann::ordered_json;
  NetworkController();
  static NetworkController* to();

  void onInit();
  void onClose();

  int selectedTab() const { return selectedTab_; }
  int refreshCount() const { return refreshCount_; }
  Q_INVOKABLE void setSe(int index);
  Q_INVOKABLE QString getTit() const;
  Q_INVOKABLE QString getAddTit() const;
  Q_INVOKABLE void toPage();
  Q_INVOKABLE void increment();

  // ---- nodes tab (QML passes codes; the items come from VpnController)
  Q_INVOKABLE void editNode(const QString& code);
  Q_INVOKABLE QString deleteTitle(const QString& code) const;
  // Deletes the node or, for a member, its whole subscription; then
  // deleteFinished(ok) (the dialog closes on true).
  Q_INVOKABLE void deleteNode(const QString& code);
  QCoro::Task<bool> delServer(Json item);

  // ---- rules and DNS tabs
  Q_INVOKABLE void editRule(qint64 value);
  Q_INVOKABLE void exportRule(qint64 value);
  Q_INVOKABLE void deleteRuleAt(qint64 value);
  Q_INVOKABLE void editDns(qint64 id);
  Q_INVOKABLE void exportDnsAt(qint64 id);
  Q_INVOKABLE void deleteDnsAt(qint64 id);
  QCoro::Task<void> deleteRule(qint64 value);
  QCoro::Task<void> deleteDns(qint64 id);
  QCoro::Task<void> exportDns(qint64 id);

 signals:
  void selectedTabChanged();
  void refreshCountChanged();
  void deleteFinished(bool ok);

 private:
  Json nodeItem(const QString& code) const;
  int selectedTab_ = 0;
  int refreshCount_ = 1;
  bool deleting_ = false;
};
