/*
 * Builds the network surroundings of a test through system calls and the ip command.
 * EnterPrivateNetns checks for root and for TUN access before it unshares, so a failed check
 * leaves the process in its old namespace. Named manages a further namespace by shell commands,
 * which go through Sh.
 */
#include "netns.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace netns {

std::string EnterPrivateNetns() {
  if (geteuid() != 0) return "needs root for network namespaces and TUN devices";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
  if (Sh("ip link set lo up") != 0) return "cannot bring lo up (no ip command?)";
  return "";
}

int OpenTun(const std::string& name, std::string* why) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = std::string("open /dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    if (why) *why = std::string("TUNSETIFF: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

Named::Named(std::string name) : name_(std::move(name)) {
  // A namespace of the same name left by an earlier run would make the add fail.
  Sh("ip netns del " + name_ + " 2>/dev/null");
  ok_ = Sh("ip netns add " + name_) == 0 && Exec("ip link set lo up") == 0;
}

Named::~Named() {
  // Deleting the name does not stop processes inside, so they get a signal first.
  Sh("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill 2>/dev/null");
  Sh("ip netns del " + name_ + " 2>/dev/null");
}

int Named::Exec(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " " + cmd); }

}  // namespace netns
