// Helpers for tests that run real traffic inside network namespaces they
// make themselves: never outside them, never off the machine.
#pragma once

#include <string>

namespace netns {

// Moves the calling process (call it before any thread starts) into a new,
// empty network namespace with "lo" up. Returns "" on success, otherwise
// the reason the test cannot run (not root, no unshare ...).
std::string EnterPrivateNetns();

// Creates a Linux TUN device (no packet info) and returns its descriptor,
// or -1 with *why set.
int OpenTun(const std::string& name, std::string* why);

// Runs a shell command; returns its exit status (output goes to stderr).
int Sh(const std::string& cmd);

// A named namespace ("ip netns") removed again by the destructor.
class Named {
 public:
  explicit Named(std::string name);
  ~Named();
  Named(const Named&) = delete;
  Named& operator=(const Named&) = delete;
  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // "ip netns exec NAME " + cmd
  int Exec(const std::string& cmd) const;

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace netns
