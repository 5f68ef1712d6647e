// "/speedtest": how long a plain TCP connect to a node takes. The node comes
// as an endpoint URL or share link, or as a host and a port. Touches no
// runtime state, so probes may run at once; at most 16 name look-ups run at a
// time (a probe that finds no free one within the look-up limit answers
// "fail").
#pragma once

#include <string>
#include <string_view>

#include "base/errs.h"

namespace controller {

struct speedTestRequest {
  std::string Endpoint;
  std::string Host;
  int64_t Port = 0;
};

struct speedTestResponse {
  bool OK = false;
  int64_t LatencyMS = 0;
  std::string Error;
  std::string Host;
  int Port = 0;
  std::string Local;
  std::string Remote;
};

// GET query or POST JSON body.
errs::Result<speedTestRequest> decodeSpeedTestRequest(std::string_view method, std::string_view target,
                                                      std::string_view body);
// Host and port to probe.
errs::Result<std::pair<std::string, int>> speedTestTarget(const speedTestRequest& req);
speedTestResponse SpeedTest(const speedTestRequest& req);

// The reply body: compact JSON in the fixed member order, "<", ">" and "&"
// escaped, one line feed at the end.
std::string EncodeSpeedTestResponse(const speedTestResponse& r);

// The whole "/speedtest" exchange: method, target with its query, body.
std::string HandleSpeedTest(std::string_view method, std::string_view target, std::string_view body);

}  // namespace controller
