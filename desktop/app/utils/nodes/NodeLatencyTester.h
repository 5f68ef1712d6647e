// TCP latency of a node for the node lists: the local core measures first
// (its "/speedtest", dialled outside any tunnel); only when the core cannot
// be asked does the client connect to the node itself. Results: "N ms",
// "--" (no target), "timeout" or "fail".
#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

#include <qcoro/qcorotask.h>

namespace nodes {

using Json = nlohmann::ordered_json;

struct LatencyTarget {
  QString host;
  int port = 0;
  bool operator==(const LatencyTarget&) const = default;
};

class NodeLatencyTester {
 public:
  NodeLatencyTester() = delete;

  // entry: a node-list entry whose "value" is the node record. Never fails.
  static QCoro::Task<QString> test(Json entry);

  // Steps, public for tests.
  static QString _endpointText(const Json& record);
  static std::optional<LatencyTarget> _latencyTarget(const Json& record);
  static std::optional<LatencyTarget> _targetFromEndpoint(const QString& text);
  static std::optional<LatencyTarget> _targetFromHostPort(const Json& host, const Json& port);
  static int _defaultPortForScheme(const QString& scheme);
  static bool _isLatencyEndpointScheme(const QString& scheme);
  static QCoro::Task<std::optional<QString>> _coreLatency(QString endpoint,
                                                          std::optional<LatencyTarget> target);
  static QString _errorText(const Json& value);
  static QCoro::Task<QString> _directLatency(LatencyTarget target);
  static bool _isTimeoutMessage(const QString& text);
};

}  // namespace nodes
