// Points the process-wide host at a fresh state file of this test binary and
// resets it before every test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/settings.h"
#include "platform/host.h"

namespace platform_test {

// The initialiser of the static runs once per process, so the variable is set and the settings are
// reloaded on the first call; later calls just return the same path.
inline const std::string& StatePath() {
  static const std::string p = [] {
    // The process id keeps test binaries that run at the same time on separate files: process 4711
    // gets winhost_4711.json.
    std::string path = ::testing::TempDir() + "winhost_" + std::to_string(::getpid()) + ".json";
    ::setenv("BRIMO_HOST_STATE", path.c_str(), 1);
    // Has to follow setenv, so that the settings are read again with the new path in place.
    settings::Reload();
    return path;
  }();
  return p;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before the host is first asked for here, so the variable already names this binary's
    // file by then.
    StatePath();
    platform::Host::Get().Reset();
  }
  platform::Host& host() { return platform::Host::Get(); }
  // Returned by value: changing the result leaves the host as it was. Changes go through Modify(),
  // as in Inject().
  platform::HostState state() { return host().Snapshot(); }
  void Inject(platform::Fault f) {
    // Appended at the end, so faults injected earlier in the same test stay ahead of this one.
    host().Modify([&](platform::HostState& s) { s.faults.push_back(f); });
  }
  static platform::Fault Code(std::string target, uint32_t code, int times = -1) {
    platform::Fault f;
    f.target = std::move(target);
    f.kind = platform::Fault::kCode;
    f.code = code;
    f.remaining = times;
    return f;
  }
  static platform::Fault Exit(std::string target, int code, std::string output) {
    platform::Fault f;
    f.target = std::move(target);
    f.kind = platform::Fault::kExit;
    f.exitCode = code;
    f.output = std::move(output);
    return f;
  }
  static platform::Fault Hang(std::string target) {
    platform::Fault f;
    f.target = std::move(target);
    f.kind = platform::Fault::kHang;
    return f;
  }
  static platform::Fault Unresolvable(std::string target) {
    platform::Fault f;
    f.target = std::move(target);
    f.kind = platform::Fault::kUnresolvable;
    return f;
  }
  // Routes of one interface and family as "prefix via nexthop metric".
  std::vector<std::string> RoutesOn(uint32_t index, uint16_t family = platform::kAfInet) {
    std::vector<std::string> out;
    for (auto& r : state().routes)
      if (r.ifIndex == index && r.dest.addr.family == family)
        out.push_back(r.dest.String() + " via " + r.nextHop.String() + " metric " + std::to_string(r.metric));
    return out;
  }
};

inline constexpr uint32_t kLo = 1, kEth = 7, kTap = 12;

}  // namespace platform_test
