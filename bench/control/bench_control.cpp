// Prints, for each case, our figure, the reference figure and their ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/anyvalue/anyvalue.h"
#include "pkg/elog/elog.h"

namespace {

using Clock = std::chrono::steady_clock;

// A start request as the desktop client sends it for a service node with a
// smart-split rule (lists shortened to a realistic few dozen entries).
std::string StartRequest() {
  std::string ips, domains;
  for (int i = 0; i < 60; ++i) {
    if (i) ips += ",", domains += ",";
    ips += "\"10." + std::to_string(i) + ".0.0/16\"";
    domains += "\"site" + std::to_string(i) + ".example\"";
  }
  return R"({"event":"start","data":{"Endpoint":"wss://127.0.0.1:8443/tunnel","User":"","Password":"",)"
         R"("sig":"{\"s\":\"4a1f0b9c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c.)"
         R"(5b6c7d8e9f0a1b2c3d4e5f60718293a4b5c6d7e8f9011223344556677889900a\"}",)"
         R"("token":"eyJhbGciOiJIUzI1NiJ9.eyJ1aWQiOjEyMzQ1Njc4LCJleHAiOjE3NjU3MDAwMDB9.c2lnbmF0dXJl",)"
         R"("deviceId":"6f1c2b1e-4a0b-4c59-9a43-0d6b7e8f9a10","versionNum":"1.3.20.1","Protocol":"wss",)"
         R"("UseRemoteRouteRules":true,"LocalRouteRules":"10.1.0.0/16\n10.2.0.0/16","ProxyDomains":"",)"
         R"("rules":{"def":9998,"name":"smart","type":1,"dnsip":"8.8.8.8","filterIp":[)" +
         ips + R"(],"filterDomain":[)" + domains + R"(],"lesgoIp":[)" + ips + R"(],"lesgoDomain":[)" +
         domains + R"(]},"dnsve":{"name":"default","ip":"8.8.8.8","host":"a.example 127.0.0.1","url":""}}})";
}

template <class F>
double PerSecond(int rounds, F&& f) {
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) f(i);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return rounds / s;
}

volatile size_t g_sink;

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (rounds <= 0) rounds = 20000;
  const std::string doc = StartRequest();

  double ours = PerSecond(rounds, [&](int) {
    anyvalue::AnyValue v;
    if (v.UnmarshalJSON(doc)) std::abort();
    g_sink = v.Get("data.rules.def").AsInt() + v.EncodeJson()->size();
  });
  double ref = PerSecond(rounds, [&](int) {
    auto j = nlohmann::json::parse(doc);
    g_sink = j["data"]["rules"]["def"].get<int>() + j.dump().size();
  });
  std::printf("anyvalue parse+write: %.0f docs/s, nlohmann-json %.0f docs/s, ratio %.2f (doc %zu bytes)\n",
              ours, ref, ours / ref, doc.size());

  // Logger: a line with header and formatting into the 1 MiB buffer,
  // against fwrite of an equally long line into a 1 MiB stdio buffer.
  auto dir = std::filesystem::temp_directory_path() / ("bench-control-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  elog::EasyLogger::Options o;
  o.log_path = dir.string();
  o.app_name = "bench";
  elog::EasyLogger logger(std::move(o));
  const int lines = rounds * 25;
  auto loc = std::source_location::current();
  double log_rate = PerSecond(lines, [&](int i) {
    logger.Output(elog::kInfo, loc,
                  elog::detail::Format("relay conn %d closed, up=%d down=%d",
                                       {elog::detail::MakeArg(i), elog::detail::MakeArg(i * 3),
                                        elog::detail::MakeArg(i * 7)}));
  });
  logger.Flush();
  std::string sample = elog::Header(elog::kInfo, "2026-12-14 17:21:05", loc) +
                       " relay conn 123456 closed, up=370368 down=864192\n";
  FILE* f = std::fopen((dir / "raw.log").c_str(), "w");
  static char buf[1 << 20];
  std::setvbuf(f, buf, _IOFBF, sizeof(buf));
  double raw_rate = PerSecond(lines, [&](int) { std::fwrite(sample.data(), 1, sample.size(), f); });
  std::fclose(f);
  std::filesystem::remove_all(dir);
  std::printf("logger: %.0f lines/s, raw buffered writes %.0f lines/s, ratio %.3f\n", log_rate, raw_rate,
              log_rate / raw_rate);
  return 0;
}
