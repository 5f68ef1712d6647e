// winhost: looks at and changes the simulated Windows host's state file.
//
//   winhost [--state FILE] print
//   winhost [--state FILE] reset
//   winhost [--state FILE] snapshot OUT          write the state to OUT
//   winhost [--state FILE] diff A [B]            snapshot A against B (or the current state)
//   winhost [--state FILE] inject TARGET code N [times K]
//   winhost [--state FILE] inject TARGET exit N [OUTPUT] [times K]
//   winhost [--state FILE] inject TARGET hang|unresolvable [times K]
//   winhost [--state FILE] clear-faults
//   winhost [--state FILE] run PROGRAM ARGS...   one command through the host's command face
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "platform/commands.h"
#include "platform/host.h"

namespace {

int Usage() {
  std::cerr << "usage: winhost [--state FILE] print | reset | snapshot OUT | diff A [B] |\n"
               "       inject TARGET (code N | exit N [OUTPUT] | hang | unresolvable) [times K] |\n"
               "       clear-faults | run PROGRAM ARGS...\n";
  return 2;
}

bool ReadState(const std::string& path, platform::HostState* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "winhost: cannot open " << path << "\n";
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = platform::FromJson(ss.str());
  if (!r.ok()) {
    std::cerr << "winhost: " << path << ": " << r.error().Text() << "\n";
    return false;
  }
  *out = r.value();
  return true;
}

bool ParseCount(const std::string& t, long max, long* out) {
  if (t.empty() || t.size() > 10) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  *out = std::stol(t);
  return *out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  std::string state;
  if (a.size() >= 2 && a[0] == "--state") {
    state = a[1];
    a.erase(a.begin(), a.begin() + 2);
  }
  if (state.empty()) {
    std::string dir = settings::ProgramDir();
    if (!dir.empty() && dir.back() != '/') dir += "/";
    state = settings::Get(settings::kHostStateFile, dir + "winhost-state.json");
  }
  if (a.empty()) return Usage();
  // The command face works on the process-wide host; point it at our file.
  ::setenv(std::string(settings::kHostStateFile).c_str(), state.c_str(), 1);
  settings::Reload();
  platform::Host& host = platform::Host::Get();
  const std::string& cmd = a[0];
  if (cmd == "print" && a.size() == 1) {
    std::cout << platform::Describe(host.Snapshot());
  } else if (cmd == "reset" && a.size() == 1) {
    host.Reset();
  } else if (cmd == "snapshot" && a.size() == 2) {
    std::ofstream out(a[1], std::ios::binary | std::ios::trunc);
    out << platform::ToJson(host.Snapshot());
    if (!out) {
      std::cerr << "winhost: cannot write " << a[1] << "\n";
      return 1;
    }
  } else if (cmd == "diff" && (a.size() == 2 || a.size() == 3)) {
    platform::HostState before, after;
    if (!ReadState(a[1], &before)) return 1;
    if (a.size() == 3) {
      if (!ReadState(a[2], &after)) return 1;
    } else {
      after = host.Snapshot();
    }
    auto lines = platform::Diff(before, after);
    for (auto& l : lines) std::cout << l << "\n";
    return lines.empty() ? 0 : 3;
  } else if (cmd == "inject" && a.size() >= 3) {
    platform::Fault f;
    f.target = a[1];
    size_t k = 3;
    long n = 0;
    if (a[2] == "code" && a.size() >= 4 && ParseCount(a[3], 0xFFFFFFFFL, &n)) {
      f.kind = platform::Fault::kCode;
      f.code = uint32_t(n);
      k = 4;
    } else if (a[2] == "exit" && a.size() >= 4 && ParseCount(a[3], 255, &n)) {
      f.kind = platform::Fault::kExit;
      f.exitCode = int(n);
      k = 4;
      if (a.size() > 4 && a[4] != "times") f.output = a[k++];
    } else if (a[2] == "hang") {
      f.kind = platform::Fault::kHang;
    } else if (a[2] == "unresolvable") {
      f.kind = platform::Fault::kUnresolvable;
    } else {
      return Usage();
    }
    if (k < a.size()) {
      if (a[k] != "times" || k + 2 != a.size() || !ParseCount(a[k + 1], 1000000, &n) || n == 0)
        return Usage();
      f.remaining = int(n);
    }
    host.Modify([&](platform::HostState& s) { s.faults.push_back(f); });
  } else if (cmd == "clear-faults" && a.size() == 1) {
    host.Modify([](platform::HostState& s) { s.faults.clear(); });
  } else if (cmd == "run" && a.size() >= 2) {
    std::vector<std::string> args(a.begin() + 2, a.end());
    std::string prog = a[1];
    if (!platform::IsSystemProgram(prog)) prog = platform::SystemProgramPath(prog);
    if (prog.empty()) {
      std::cerr << "winhost: not a system program: " << a[1] << "\n";
      return 1;
    }
    auto r = platform::RunSystemCommand(prog, args, std::chrono::seconds(30));
    std::cout << r.output;
    return r.hung ? 124 : r.exitCode;
  } else {
    return Usage();
  }
  if (auto e = host.LastError()) {
    std::cerr << "winhost: " << e.Text() << "\n";
    return 1;
  }
  return 0;
}
