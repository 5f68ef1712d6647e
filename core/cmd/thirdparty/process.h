// The external program on this host: its work folders, its start, its exit,
// its process tree and the readiness probe of its SOCKS5 inbound. For
// service.cpp only.
#pragma once

#include <string>
#include <vector>

#include "base/errs.h"

namespace thirdparty {

inline constexpr const char* kWorkDirPrefix = "brimo-sing-box-";

std::string TempRoot();
// A new folder "brimo-sing-box-<number>" readable only by us.
errs::Result<std::string> MakeWorkDir();
errs::Error WriteConfig(const std::string& path, const std::string& text);
void RemoveDir(const std::string& dir);

// Live folders of this process, removed when the process ends normally.
void TrackDir(const std::string& d, bool add);
void RemoveLiveDirs();

struct Spawned {
  int pid = 0;
  int out = -1, err = -1;
};
errs::Result<Spawned> SpawnProgram(const std::string& path, const std::vector<std::string>& args);

errs::Error ExitError(int status);
errs::Error killProcessTree(int pid);

// One readiness try: the listener must be the program (or a process it
// started), and it must complete a SOCKS5 greeting and the username/password
// exchange with our credentials. A foreign listener never sees them.
errs::Error ProbeSocks(int port, const std::string& user, const std::string& password, int pid);

}  // namespace thirdparty
