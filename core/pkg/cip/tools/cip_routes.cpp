// cip_routes INCLUDE_FILE EXCLUDE_FILE [REPEAT]
// Prints GetRoutes of the two item lists (one item a line), one block a
// line. With REPEAT, computes it that many times and prints the mean time
// of one computation in microseconds on standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "pkg/cip/cip.h"

static bool readLines(const char* path, std::vector<std::string>& out) {
  std::ifstream f(path);
  if (!f) return false;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cip_routes INCLUDE_FILE EXCLUDE_FILE [REPEAT]\n");
    return 2;
  }
  std::vector<std::string> inc, exc;
  if (!readLines(argv[1], inc) || !readLines(argv[2], exc)) {
    std::fprintf(stderr, "cip_routes: cannot read input\n");
    return 2;
  }
  long repeat = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0;
  std::vector<std::string> routes;
  if (repeat > 0) {
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < repeat; ++i) routes = cip::GetRoutes(inc, {}, exc, {});
    auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "%.3f\n", us / double(repeat));
  } else {
    routes = cip::GetRoutes(inc, {}, exc, {});
  }
  std::string out;
  for (const auto& r : routes) out += r + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
