// The ledger file, owner liveness (pid + start time), the repair's order
// and scope, and ending recorded children only while they are still them.
#include "pkg/ledger/ledger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

using ledger::Child;
using ledger::Ledger;
using ledger::Owner;
using ledger::ProcessId;

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "ledger_" + std::to_string(::getpid()) + ".json";
    ::unlink(path_.c_str());
    l_ = std::make_shared<Ledger>(path_);
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::unlink((path_ + ".lock").c_str());
    ::unlink((path_ + ".bad").c_str());
  }
  bool FileExists() { return ::access(path_.c_str(), F_OK) == 0; }
  // An owner recorded for a process of the given identity.
  void Forge(const std::string& id, const std::string& kind, ProcessId p) {
    ASSERT_FALSE(l_->Update(id, kind, [&](Owner& o) {
      o.process = p;
      o.Append("step", {{"id", id}});
    }));
  }
  std::string path_;
  std::shared_ptr<Ledger> l_;
};

// A program in a process group of its own, as the core starts them.
pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], nullptr, &at, argv.data(), environ);
  posix_spawnattr_destroy(&at);
  return rc == 0 ? pid : -1;
}

bool Reaped(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(LedgerTest, RecordsOwnersInOrderAndTheFileGoesWithTheLast) {
  std::string a = Ledger::Open(), b = Ledger::Open();
  ASSERT_FALSE(l_->Update(a, "tun", [](Owner& o) { o.Append("x"); }));
  ASSERT_FALSE(l_->Update(b, "sharing", [](Owner& o) { o.Append("y", {{"before", 0}}); }));
  ASSERT_FALSE(l_->Update(a, "tun", [](Owner& o) {
    o.Put("x", {{"v", 2}});  // in place
    o.Append("z");
  }));
  auto owners = l_->Owners();
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[0].id, a);
  EXPECT_EQ(owners[0].process, ledger::Self());
  EXPECT_LT(owners[0].seq, owners[1].seq);
  ASSERT_EQ(owners[0].entries.size(), 2u);
  EXPECT_EQ(owners[0].entries[0].kind, "x");
  EXPECT_EQ(owners[0].entries[0].data["v"], 2);
  EXPECT_EQ(owners[0].entries[1].kind, "z");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A fresh ledger object reads the same file.
  EXPECT_EQ(Ledger(path_).Owners().size(), 2u);
  ASSERT_FALSE(l_->Remove(a));
  ASSERT_FALSE(l_->Remove(b));
  EXPECT_FALSE(FileExists());
  Ledger::Release(a);
  Ledger::Release(b);
}

TEST_F(LedgerTest, UnreadableFileIsKeptAsideAndReadsAsEmpty) {
  for (const char* text : {"{not json", "{\"owners\":5}", "", "{\"version\":1}"}) {
    SCOPED_TRACE(text);
    std::ofstream(path_) << text;
    EXPECT_TRUE(l_->Owners().empty());
    EXPECT_EQ(::access((path_ + ".bad").c_str(), F_OK), 0);
    std::string id = Ledger::Open();
    ASSERT_FALSE(l_->Update(id, "tun", [](Owner& o) { o.Append("x"); }));
    EXPECT_EQ(l_->Owners().size(), 1u);
    ASSERT_FALSE(l_->Remove(id));
    Ledger::Release(id);
    ::unlink((path_ + ".bad").c_str());
  }
}

// Four processes writing at once lose no owner of each other.
TEST_F(LedgerTest, ConcurrentProcessesKeepEveryRecord) {
  std::vector<pid_t> kids;
  for (int k = 0; k < 4; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Ledger mine(path_);
      for (int i = 0; i < 15; ++i)
        if (mine.Update("p" + std::to_string(k) + "-" + std::to_string(i), "tun",
                        [](Owner& o) { o.Append("x"); }))
          ::_exit(1);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (auto pid : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(l_->Owners().size(), 60u);
}

TEST_F(LedgerTest, AnOwnerIsLiveOnlyWhilePidAndStartTimeStillMatch) {
  auto self = ledger::Self();
  ASSERT_GT(self.start, 0u);
  pid_t kid = Spawn({"/bin/sleep", "30"});
  ASSERT_GT(kid, 0);
  auto kidStart = ledger::StartTime(kid);
  ASSERT_TRUE(kidStart);
  std::string open = Ledger::Open(), released = Ledger::Open();
  Ledger::Release(released);
  struct Case {
    const char* name;
    std::string id;
    ProcessId p;
    bool dead;
  } cases[] = {
      {"open owner of this process", open, self, false},
      {"released owner of this process", released, self, true},
      {"this pid with another start time (pid reused)", "reused", {self.pid, self.start + 1}, true},
      {"a running process", "kid", {kid, *kidStart}, false},
      {"that pid started at another time", "kid-old", {kid, *kidStart - 1}, true},
      {"a pid that does not run", "gone", {999999, 5}, true},
      {"an older core's record (no start time)", "old", {kid, 0}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner o;
    o.id = c.id;
    o.process = c.p;
    EXPECT_EQ(ledger::Dead(o), c.dead);
  }
  ::kill(kid, SIGKILL);
  ASSERT_TRUE(Reaped(kid));
  Owner o;
  o.process = {kid, *kidStart};
  EXPECT_TRUE(ledger::Dead(o));
  Ledger::Release(open);
}

// Dead owners of the named kinds, newest first; the live, the unnamed and
// an undo that could not finish keep their records.
TEST_F(LedgerTest, RepairUndoesDeadOwnersNewestFirstAndOnlyThose) {
  std::string live = Ledger::Open();
  Forge("old-tun", "tun", {999999, 1});
  Forge("old-sharing", "sharing", {999998, 1});
  Forge("live-tun", "tun", ledger::Self());
  ASSERT_FALSE(l_->Update(live, "tun", [](Owner& o) { o.Append("x"); }));
  Forge("other-kind", "unknown", {999997, 1});
  Forge("stubborn", "socks5", {999996, 1});
  Forge("newest-tun", "tun", {999995, 1});
  std::vector<std::string> order;
  auto undo = [&](bool ok) {
    return [&order, ok](const Owner& o) {
      order.push_back(o.id);
      return ok;
    };
  };
  auto r = ledger::Repair({{"tun", undo(true)}, {"sharing", undo(true)}, {"socks5", undo(false)}}, l_);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.repaired, 4);
  // "live-tun" names this process but was never opened here: residue.
  EXPECT_EQ(order,
            (std::vector<std::string>{"newest-tun", "stubborn", "live-tun", "old-sharing", "old-tun"}));
  std::vector<std::string> left;
  for (auto& o : l_->Owners()) left.push_back(o.id);
  EXPECT_EQ(left, (std::vector<std::string>{live, "other-kind", "stubborn"}));
  Ledger::Release(live);
}

// True once pid runs a program whose command line holds arg.
static bool ExecDone(pid_t pid, const std::string& arg) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return cmd.find(arg) != std::string::npos;
}

TEST_F(LedgerTest, EndChildEndsOnlyTheRecordedProgram) {
  std::string mark = "97." + std::to_string(::getpid());  // an argument only this start has
  pid_t kid = Spawn({"/bin/sleep", mark});
  ASSERT_GT(kid, 0);
  for (int i = 0; i < 500 && !ExecDone(kid, mark); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ExecDone(kid, mark));
  auto start = ledger::StartTime(kid);
  ASSERT_TRUE(start);
  // Not the recorded process: left alone.
  EXPECT_TRUE(ledger::EndChild(Child{kid, *start + 7, "/bin/sleep", "", ""}));
  EXPECT_TRUE(ledger::Running({kid, *start}));
  EXPECT_TRUE(ledger::EndChild(Child{kid, *start, "/usr/bin/python3", "", ""}));
  EXPECT_TRUE(ledger::Running({kid, *start}));
  EXPECT_TRUE(ledger::EndChild(Child{0, 0, "/bin/sleep", "98.no-such-start", ""}));
  EXPECT_TRUE(ledger::Running({kid, *start}));
  // The recorded one, by pid and start time.
  EXPECT_TRUE(ledger::EndChild(Child{kid, *start, "/bin/sleep", "", ""}));
  EXPECT_TRUE(Reaped(kid));

  // Recorded before it ran: found by its program and its argument.
  kid = Spawn({"/bin/sleep", mark});
  ASSERT_GT(kid, 0);
  // The lookup reads the program's command line: wait until the child has
  // become /bin/sleep (the spawn can return before its exec).
  for (int i = 0; i < 500 && !ExecDone(kid, mark); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ExecDone(kid, mark));
  start = ledger::StartTime(kid);
  std::thread reaper([kid] { (void)Reaped(kid); });
  EXPECT_TRUE(ledger::EndChild(Child{0, 0, "/bin/sleep", mark, ""}));
  reaper.join();
  EXPECT_FALSE(ledger::Running({kid, *start}));
}

TEST_F(LedgerTest, RemovableDirTakesOnlyOwnFoldersOfThePattern) {
  namespace fs = std::filesystem;
  std::string root = ::testing::TempDir() + "ledger_root_" + std::to_string(::getpid());
  fs::create_directories(root + "/brimo-x-1");
  fs::create_directories(root + "/other");
  fs::create_symlink(root + "/other", root + "/brimo-x-link");
  std::ofstream(root + "/brimo-x-file") << "x";
  struct Case {
    std::string dir;
    bool ok;
  } cases[] = {
      {root + "/brimo-x-1", true},
      {root + "/brimo-x-1/", true},
      {root + "/other", false},
      {root + "/brimo-x-link", false},
      {root + "/brimo-x-file", false},
      {root + "/brimo-x-", false},
      {root + "/../brimo-x-1", false},
      {root + "/other/../brimo-x-1", false},
      {"brimo-x-1", false},
      {"", false},
      {"/", false},
  };
  for (auto& c : cases) EXPECT_EQ(ledger::RemovableDir(c.dir, root, "brimo-x-"), c.ok) << c.dir;
  fs::remove_all(root);
}

}  // namespace
