// Route-list computation (GetRoutes) for a 10,000-item include list minus
// 1,000 excludes, against Python's ipaddress doing the same on the same
// lists in the same run. Prints both times and their ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/cip/cip.h"

namespace fs = std::filesystem;

static std::vector<std::string> readLines(const fs::path& p) {
  std::ifstream f(p);
  std::vector<std::string> v;
  for (std::string l; std::getline(f, l);)
    if (!l.empty()) v.push_back(l);
  return v;
}

int main(int argc, char** argv) {
  const int includes = 10000, excludes = 1000, runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path dir = fs::temp_directory_path() / ("bench_cip_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string cmd = "/usr/bin/python3 '" BRIMO_BENCH_CIP_DIR "/py_reference.py' '" + dir.string() + "' " +
                    std::to_string(includes) + " " + std::to_string(excludes) + " " + std::to_string(runs);
  FILE* p = popen(cmd.c_str(), "r");
  double pyUs = 0;
  if (!p || std::fscanf(p, "%lf", &pyUs) != 1 || pclose(p) != 0 || pyUs <= 0) {
    std::fprintf(stderr, "python reference failed: %s\n", cmd.c_str());
    fs::remove_all(dir);
    return 1;
  }
  auto inc = readLines(dir / "inc"), exc = readLines(dir / "exc"), want = readLines(dir / "want");
  fs::remove_all(dir);

  std::vector<std::string> got;
  double best = 1e300;
  for (int i = 0; i < runs * 4; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    got = cip::GetRoutes(inc, {}, exc, {});
    best = std::min(best,
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (got != want) {
    std::fprintf(stderr, "result differs from the Python reference (%zu vs %zu blocks)\n", got.size(),
                 want.size());
    return 1;
  }
  std::printf("cip GetRoutes: %d include items, %d excludes -> %zu blocks\n", includes, excludes, got.size());
  std::printf("  GetRoutes          %10.1f us (best of %d)\n", best, runs * 4);
  std::printf("  python ipaddress   %10.1f us (best of %d)\n", pyUs, runs);
  std::printf("  ratio python/cip   %10.1fx\n", pyUs / best);
  return 0;
}
