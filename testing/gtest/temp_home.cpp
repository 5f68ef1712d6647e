// Linked into every test and benchmark program: before anything else runs,
// HOME, the XDG folders, TMPDIR and the simulated host's state file point
// into a fresh temporary folder, removed at exit, so a program started by
// hand (and the peers and cores it starts) never writes logs, caches or app
// data into the real home. Does nothing under the test launcher
// (scripts/with-temp-home), which has set one up already.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct TempHome {
  std::string base;
  pid_t owner = 0;
  TempHome() {
#ifdef BRIMO_TEST_CHELLO_DIR
    // The browser TLS library sits beside the built core, not beside this
    // program; the product's setting names its folder (unless given).
    setenv("BRIMO_CHELLO_DIR", BRIMO_TEST_CHELLO_DIR, 0);
#endif
    if (getenv("BRIMO_TEST_TMPDIR")) return;
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/brimo-home.XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    base = tmpl;
    owner = getpid();
    const std::string home = base + "/home";
    mkdir(home.c_str(), 0700);
    mkdir((base + "/run").c_str(), 0700);
    mkdir((base + "/tmp").c_str(), 0700);
    setenv("BRIMO_TEST_TMPDIR", base.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (base + "/run").c_str(), 1);
    setenv("TMPDIR", (base + "/tmp").c_str(), 1);
    setenv("ProgramData", (base + "/programdata").c_str(), 0);
    setenv("BRIMO_HOST_STATE", (base + "/winhost-state.json").c_str(), 0);
  }
  ~TempHome() {
    // A forked child that leaves through exit() must not take the folder along.
    if (base.empty() || getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

// First constructed, last destroyed: nothing reads HOME before it is set.
__attribute__((init_priority(101))) TempHome g_temp_home;

}  // namespace
