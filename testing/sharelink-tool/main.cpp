// Runs the share-link side of the external-core mode on its own, for tables:
//   {"op": "buildOutbound", "input": "vless://...", "args": {...}}
// in, one answer per line out: {"result": ...} or {"error": "..."}.
// ops: endpointScheme, IsEndpoint, buildOutbound, buildSingBoxConfigWithServer
// (args local_port, username, password, server; the result is the document's
// exact text), TargetFromEndpoint ({"host", "port"}), RemoteHost.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/thirdparty/share_link.h"

using nlohmann::json;

namespace {

template <class T>
json Answer(const errs::Result<T>& r, auto&& toJson) {
  if (!r.ok()) return {{"error", r.error().Text()}};
  return {{"result", toJson(r.value())}};
}

json Handle(const json& req) {
  if (!req.is_object()) return {{"error", "request is not a JSON object"}};
  std::string op = req.value("op", "");
  if (!req.contains("input") || !req["input"].is_string())
    return {{"error", "request has no text \"input\""}};
  std::string in = req["input"].get<std::string>();
  json args = req.value("args", json::object());
  if (!args.is_object()) return {{"error", "\"args\" is not an object"}};
  auto id = [](const auto& v) { return json(v); };
  if (op == "endpointScheme") return {{"result", thirdparty::endpointScheme(in)}};
  if (op == "IsEndpoint") return {{"result", thirdparty::IsEndpoint(in)}};
  if (op == "buildOutbound") return Answer(thirdparty::buildOutbound(in), id);
  if (op == "RemoteHost") return Answer(thirdparty::RemoteHost(in), id);
  if (op == "TargetFromEndpoint")
    return Answer(thirdparty::TargetFromEndpoint(in), [](const std::pair<std::string, int>& hp) {
      return json{{"host", hp.first}, {"port", hp.second}};
    });
  if (op == "buildSingBoxConfigWithServer") {
    auto port = args.value("local_port", json(0));
    if (!port.is_number_integer()) return {{"error", "\"local_port\" is not an integer"}};
    return Answer(
        thirdparty::buildSingBoxConfigWithServer(in, port.get<int>(), args.value("username", ""),
                                                 args.value("password", ""), args.value("server", "")),
        id);
  }
  return {{"error", "unknown op: " + op}};
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    json req = json::parse(line, nullptr, false);
    json ans;
    try {
      ans = req.is_discarded() ? json{{"error", "request is not JSON"}} : Handle(req);
    } catch (const json::exception& e) {
      ans = {{"error", std::string("bad request: ") + e.what()}};
    }
    std::cout << ans.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
  }
  return 0;
}
