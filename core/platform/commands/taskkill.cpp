// taskkill /F /T /PID: real processes, only those this program started.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "base/unique_fd.h"
#include "platform/commands/interp.h"

namespace platform::cmdline {

namespace {

std::optional<int> ParentOf(int pid) {
  // A plain read: a process that ends while it is read fails it with ESRCH,
  // which std::ifstream turns into an exception.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  const std::string all(buf, size_t(n));
  auto rp = all.rfind(')');
  if (rp == std::string::npos) return std::nullopt;
  std::istringstream in(all.substr(rp + 2));
  char state;
  int ppid;
  if (!(in >> state >> ppid)) return std::nullopt;
  return ppid;
}

bool DescendantOfSelf(int pid) {
  int me = ::getpid();
  for (int k = 0, p = pid; k < 64 && p > 1; ++k) {
    auto pp = ParentOf(p);
    if (!pp) return false;
    if (*pp == me) return true;
    p = *pp;
  }
  return false;
}

std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      int p = std::atoi(e->d_name);
      if (auto pp = ParentOf(p); pp && *pp == pid) out.push_back(p);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace

CommandOutcome TaskKill(const Args& a, const std::string& line) {
  bool force = false, tree = false;
  std::optional<uint32_t> pid;
  for (size_t k = 0; k < a.size(); ++k) {
    std::string w = Lower(a[k]);
    if (w == "/f")
      force = true;
    else if (w == "/t")
      tree = true;
    else if (w == "/pid" && k + 1 < a.size())
      pid = Num(a[++k]);
    else
      return NotFound(line);
  }
  if (!pid) return Fail("ERROR: Invalid syntax.\r\nType \"TASKKILL /?\" for usage.\r\n");
  int p = int(*pid);
  // Only processes this program started are ours to end here.
  if (p <= 1 || ::kill(p, 0) != 0 || !DescendantOfSelf(p))
    return Fail("ERROR: The process \"" + std::to_string(p) + "\" not found.\r\n", 128);
  std::vector<std::pair<int, int>> order;  // pid, parent as found before anything is ended
  std::vector<int> stack = {p};
  while (!stack.empty() && order.size() < 4096) {
    int x = stack.back();
    stack.pop_back();
    order.emplace_back(x, ParentOf(x).value_or(0));
    if (tree)
      for (int c : ChildrenOf(x)) stack.push_back(c);
  }
  // The root goes first, so that it cannot end on its own when its children
  // die; the report lists the children first, as taskkill does.
  std::vector<std::string> lines;
  int sig = force ? SIGKILL : SIGTERM;
  for (auto [x, parent] : order) {
    if (::kill(x, sig) == 0)
      lines.push_back("SUCCESS: The process with PID " + std::to_string(x) + " (child process of PID " +
                      std::to_string(parent) + ") has been terminated.\r\n");
  }
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it;
  return Ok(out);
}

}  // namespace platform::cmdline
