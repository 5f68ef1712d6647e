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
    for (const char* sfx : {".bad", ".bad.1", ".bad.2", ".bad.3", ".bad.4"}) ::unlink((path_ + sfx).c_str());
    ::rmdir(path_.c_str());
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

// A file another core (or anyone) left is read field by field: wrong types,
// out-of-range numbers and a cut-short text never throw; what can be read
// is kept, the record is marked, and the file is kept aside.
TEST_F(LedgerTest, RecordsAreReadFieldByFieldAndWhatCannotBeReadIsSetAside) {
  const std::string good =
      R"({"id":"a","kind":"tun","process":{"pid":999999,"start":1},"seq":1,)"
      R"("entries":[{"kind":"network","data":{"device":"Local Area Connection"}},{"kind":"firewall","data":{}}],)"
      R"("children":[]})";
  auto doc = [&](const std::string& second) {
    return R"({"version":1,"next":3,"owners":[)" + good + "," + second + "]}";
  };
  const std::string second =
      R"({"id":"b","kind":"sharing","process":{"pid":999998,"start":1},"seq":2,"entries":[{"kind":"nat","data":{}}],"children":[]})";
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = second;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return doc(t.replace(at, from.size(), to));
  };
  struct Case {
    const char* name;
    std::string text;
    size_t owners;       // records read
    bool secondDamaged;  // the second one marked
    size_t secondEntries;
  } cases[] = {
      {"pid is a text", with(R"("pid":999998)", R"("pid":"abc")"), 2, true, 1},
      {"pid is negative", with(R"("pid":999998)", R"("pid":-1)"), 2, true, 1},
      {"seq is 1e30", with(R"("seq":2)", R"("seq":1e30)"), 2, true, 1},
      {"entries is null", with(R"("entries":[{"kind":"nat","data":{}}])", R"("entries":null)"), 2, true, 0},
      {"an entry kind is a number", with(R"("kind":"nat")", R"("kind":7)"), 2, true, 0},
      {"entry data is a text", with(R"("data":{})", R"("data":"x")"), 2, true, 1},
      {"a record is a number", doc("5"), 2, true, 0},
      {"an id twice", with(R"("id":"b")", R"("id":"a")"), 2, true, 1},
      {"the file is cut short in the second record",
       doc(second).substr(0, doc(second).find(R"("entries":[{"kind":"nat")")), 2, true, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path_, std::ios::trunc) << c.text;
    std::vector<Owner> owners;
    ASSERT_NO_THROW(owners = Ledger(path_).Owners());
    ASSERT_EQ(owners.size(), c.owners);
    EXPECT_EQ(owners[0].id, "a");
    EXPECT_FALSE(owners[0].damaged);
    ASSERT_EQ(owners[0].entries.size(), 2u);
    EXPECT_EQ(owners[0].entries[0].data["device"], "Local Area Connection");
    EXPECT_EQ(owners[1].damaged, c.secondDamaged);
    EXPECT_EQ(owners[1].entries.size(), c.secondEntries);
    EXPECT_TRUE(ledger::Dead(owners[1]));
    // The text as it was is kept for a person; the ledger holds what could
    // be read, still marked, in a form read whole from now on.
    std::ifstream aside(path_ + ".bad");
    std::string kept((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, c.text);
    auto again = Ledger(path_).Owners();
    ASSERT_EQ(again.size(), c.owners);
    EXPECT_TRUE(again[1].damaged);
    EXPECT_NE(::access((path_ + ".bad.1").c_str(), F_OK), 0) << "set aside a second time";
    ::unlink((path_ + ".bad").c_str());
  }
}

TEST_F(LedgerTest, TypedReadsRefuseOtherTypesAndRanges) {
  auto d = nlohmann::json::parse(
      R"({"n":35,"neg":-1,"big":1e30,"text":"35","frac":3.5,"flag":true,"s":"eth0","list":["a","b"],"mixed":["a",1]})");
  EXPECT_EQ(ledger::Unsigned(d, "n", 255), 35u);
  for (const char* k : {"neg", "big", "text", "frac", "flag", "missing"})
    EXPECT_FALSE(ledger::Unsigned(d, k, 255)) << k;
  EXPECT_FALSE(ledger::Unsigned(d, "n", 34));
  EXPECT_EQ(ledger::Text(d, "s"), "eth0");
  EXPECT_FALSE(ledger::Text(d, "n"));
  EXPECT_FALSE(ledger::Text(d, "s", 3));
  EXPECT_EQ(ledger::Flag(d, "flag"), true);
  EXPECT_FALSE(ledger::Flag(d, "n"));
  EXPECT_EQ(ledger::Texts(d, "list", 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(ledger::Texts(d, "list", 1));
  EXPECT_FALSE(ledger::Texts(d, "mixed", 5));
  EXPECT_FALSE(ledger::Unsigned(nlohmann::json("x"), "n", 255));
}

// A folder at the ledger path is not moved; nothing can be recorded there,
// and saying so is the writer's answer.
TEST_F(LedgerTest, AFolderAtThePathIsLeftAndRefusesRecords) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  EXPECT_TRUE(l_->Owners().empty());
  EXPECT_TRUE(l_->TakeUnreadable());
  EXPECT_TRUE(l_->Update(Ledger::Open(), "tun", [](Owner& o) { o.Append("x"); }));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(l_->Owners().empty());
  EXPECT_FALSE(l_->TakeUnreadable()) << "reported once, not at every read";
  ::rmdir(path_.c_str());
  // A folder that does not exist: the write fails with the cause.
  auto e =
      Ledger("/nonexistent-" + std::to_string(::getpid()) + "/ledger.json").Update("x", "tun", [](Owner&) {});
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("write ledger fail"), std::string::npos) << e.Text();
}

TEST_F(LedgerTest, BoundsRefuseRecordsPastTheLimitAndSetAsideAnOversizedFile) {
  for (size_t k = 0; k < ledger::kMaxOwners; ++k)
    ASSERT_FALSE(l_->Update("o" + std::to_string(k), "tun", [](Owner&) {}));
  auto e = l_->Update("one-more", "tun", [](Owner&) {});
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("records already"), std::string::npos) << e.Text();
  EXPECT_TRUE(l_->Update("o0", "tun", [](Owner& o) {
    for (size_t k = 0; k <= ledger::kMaxEntries; ++k) o.Append("x");
  }));
  EXPECT_TRUE(l_->Update("o1", "tun", [](Owner& o) {
    o.Append("x", {{"pad", std::string(ledger::kMaxBytes, 'p')}});
  }));
  EXPECT_EQ(Ledger(path_).Owners().size(), ledger::kMaxOwners);
  // A file past the byte bound is not read at all.
  {
    std::ofstream f(path_, std::ios::trunc);
    f << R"({"owners":[)" << std::string(ledger::kMaxBytes, ' ') << "]}";
  }
  Ledger big(path_);
  EXPECT_TRUE(big.Owners().empty());
  EXPECT_TRUE(big.TakeUnreadable());
  EXPECT_EQ(::access((path_ + ".bad").c_str(), F_OK), 0);
  EXPECT_FALSE(FileExists());
}

// A core that failed the same way at every start leaves many alike records:
// one undo for all of them.
TEST_F(LedgerTest, RepairUndoesAlikeDeadOwnersOnce) {
  for (int k = 0; k < 5; ++k)
    ASSERT_FALSE(l_->Update("same-" + std::to_string(k), "tun", [&](Owner& o) {
      o.process = {900000 + k, 1};
      o.Append("network", {{"device", "tap"}});
    }));
  Forge("different", "tun", {999990, 1});
  int undone = 0;
  auto r = ledger::Repair({{"tun", [&](const Owner&) { return ++undone > 0; }}}, l_);
  EXPECT_EQ(undone, 2);
  EXPECT_EQ(r.repaired, 6);
  EXPECT_TRUE(l_->Owners().empty());
}

// Records of a kind no undo knows go at start-up (kept aside), not for ever.
TEST_F(LedgerTest, RepairAtStartUpDropsDeadOwnersOfUnknownKinds) {
  Forge("future", "from-the-future", {999991, 1});
  std::string live = Ledger::Open();
  ASSERT_FALSE(l_->Update(live, "from-the-future", [](Owner& o) { o.Append("x"); }));
  auto r = ledger::Repair({{"tun", [](const Owner&) { return true; }}}, l_, ledger::RepairOptions{true});
  EXPECT_FALSE(r.unreadable);
  auto left = l_->Owners();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, live);
  EXPECT_EQ(::access((path_ + ".bad").c_str(), F_OK), 0);
  Ledger::Release(live);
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
