// The system helpers every runtime shares: an owned descriptor, a connect
// bounded by a deadline, a file replaced in one step, the domain-name test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/dial.h"
#include "base/domain.h"
#include "base/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// F_GETFD changes nothing and fails on a closed descriptor. It cannot tell whether the number has
// since been reused, so check before opening anything else.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// sockaddr_storage is large enough and aligned for the sockaddr_in written into it. Port 0 leaves
// the choice to the kernel at bind.
sockaddr_storage Loopback(uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a->sin_addr);
  return ss;
}

// A loopback port that accepts, refuses (bound, not listening) or never
// answers (a full accept queue: the kernel drops further SYNs).
struct Peer {
  enum Kind { kListen, kRefuse, kSilent };
  // Held as long as the Peer lives, so that the port keeps its behaviour while a test dials it.
  base::UniqueFd fd;
  std::vector<base::UniqueFd> fillers;
  // Stays 0 when a setup step fails. ASSERT cannot be used in a constructor, so each test checks
  // the port before dialling.
  uint16_t port = 0;
  explicit Peer(Kind k) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    auto ss = Loopback(0);
    socklen_t sl = sizeof(sockaddr_in);
    // Stops at the first step that fails: bind, listen unless the peer is to refuse, then
    // getsockname, which replaces port 0 in ss with the one the kernel chose.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), sl) != 0 ||
        (k != kRefuse && ::listen(fd.get(), k == kSilent ? 0 : 16) != 0) ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &sl) != 0)
      return;
    port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // Nothing accepts these connections, so they stay in the queue of backlog 0 and keep it full.
    // They are non-blocking because a connect that finds the queue full would hang the
    // constructor.
    for (int i = 0; k == kSilent && i < 2; ++i) {
      fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      (void)::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
    }
  }
};

// Ownership of raw[0] passes from a to b to c and leaves by release, with the raw numbers checked
// on the way.
TEST(UniqueFdTest, ClosesOnceWhereverItEnds) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  {
    base::UniqueFd a(raw[0]);
    base::UniqueFd b(std::move(a));  // a closes nothing when it goes
    EXPECT_EQ(b.get(), raw[0]);
    base::UniqueFd c(raw[1]);
    c = std::move(b);  // c's own descriptor goes first
    EXPECT_FALSE(IsOpen(raw[1]));
    EXPECT_TRUE(IsOpen(raw[0]));
    int kept = c.release();
    EXPECT_EQ(kept, raw[0]);
  }
  EXPECT_TRUE(IsOpen(raw[0]));  // released: not closed by the owner
  ::close(raw[0]);
}

TEST(DialTcpTest, ConnectsRefusesAndTimesOut) {
  Peer open(Peer::kListen), refuse(Peer::kRefuse), silent(Peer::kSilent);
  ASSERT_NE(open.port, 0);
  ASSERT_NE(refuse.port, 0);
  ASSERT_NE(silent.port, 0);

  auto ok = base::DialTcp(Loopback(open.port), Clock::now() + 2s);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // O_NONBLOCK is a status flag read by F_GETFL, close-on-exec a descriptor flag read by F_GETFD,
  // hence two calls.
  int flags = ::fcntl(ok->get(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);  // handed back blocking
  EXPECT_NE(::fcntl(ok->get(), F_GETFD) & FD_CLOEXEC, 0);

  // The refusal may come from connect itself or later through SO_ERROR; both paths in DialTcp give
  // the same "connect: " text.
  auto refused = base::DialTcp(Loopback(refuse.port), Clock::now() + 2s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "connect: Connection refused");
  EXPECT_FALSE(refused.error().Is(errs::kTimeout));

  // The kernel keeps retrying an unanswered SYN for much longer than 100 ms, so it is DialTcp's
  // own deadline that ends this dial.
  auto late = base::DialTcp(Loopback(silent.port), Clock::now() + 100ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "i/o timeout");
  EXPECT_TRUE(late.error().Is(errs::kTimeout));

  // A deadline already passed still gives the time-out, not a hang.
  auto past = base::DialTcp(Loopback(silent.port), Clock::now() - 1s);
  EXPECT_TRUE(past.error().Is(errs::kTimeout));
}

TEST(DialTcpTest, OptionsBindPrepareAndStop) {
  Peer open(Peer::kListen), silent(Peer::kSilent);
  ASSERT_NE(open.port, 0);
  ASSERT_NE(silent.port, 0);

  // A local address the machine lacks: an error, or ignored when allowed.
  base::DialOptions missing;
  missing.local = Loopback(0, "192.0.2.77");
  auto e = base::DialTcp(Loopback(open.port), Clock::now() + 2s, missing);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text().rfind("bind: ", 0), 0u) << e.error().Text();
  missing.localMayBeMissing = true;
  EXPECT_TRUE(base::DialTcp(Loopback(open.port), Clock::now() + 2s, missing).ok());

  base::DialOptions local;
  local.local = Loopback(0, "127.0.0.2");
  int prepared = -1;
  local.beforeConnect = [&](int fd) { prepared = fd; };
  auto r = base::DialTcp(Loopback(open.port), Clock::now() + 2s, local);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The same number shows that the callback was given the very socket that is returned.
  EXPECT_EQ(prepared, r->get());
  sockaddr_in me{};
  socklen_t ml = sizeof me;
  ASSERT_EQ(::getsockname(r->get(), reinterpret_cast<sockaddr*>(&me), &ml), 0);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text), "127.0.0.2");

  // A stop request ends the wait long before the deadline.
  base::DialOptions stop;
  int asked = 0;
  // False on the first call and true on the second: the dial sits through one wait of 100 ms and
  // then stops, which leaves asked at 2.
  stop.stop = [&] { return ++asked > 1; };
  stop.stoppedError = errs::Error("stopped");
  auto s = base::DialTcp(Loopback(silent.port), Clock::now() + 60s, stop);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "stopped");
  EXPECT_EQ(asked, 2);
}

class AtomicWriteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs at the same time apart; remove_all clears what an earlier run with
    // the same id may have left.
    dir = fs::path(::testing::TempDir()) / ("atomic-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // A file that cannot be opened reads as empty, so compare with text that is not empty.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A default-made directory_iterator is the end of the walk. A temporary file left behind would
  // raise the count by one.
  size_t Entries() const {
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  fs::path dir;
};

TEST_F(AtomicWriteFileTest, ReplacesWholeAndPrivate) {
  for (auto d : {base::Durability::kSynced, base::Durability::kRenamed}) {
    auto p = dir / "state.json";
    // An Error is true when it holds one, so ASSERT_FALSE means the write succeeded. The first
    // text is longer than the second, so writing over it in place without truncating would leave a
    // tail for Read to show.
    ASSERT_FALSE(base::AtomicWriteFile(p, "old contents, longer", d));
    ASSERT_FALSE(base::AtomicWriteFile(p, "new", d));
    EXPECT_EQ(Read(p), "new");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Entries(), 1u);  // no temporary left beside it
    fs::remove(p);
  }
}

TEST_F(AtomicWriteFileTest, FailureKeepsTheOldFileAndNoTemporary) {
  // The target is a folder: the rename fails after the write.
  auto p = dir / "taken";
  fs::create_directories(p / "inside");
  auto e = base::AtomicWriteFile(p, "x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("rename: ", 0), 0u) << e.Text();
  EXPECT_TRUE(fs::is_directory(p / "inside"));
  // The one entry is the folder itself.
  EXPECT_EQ(Entries(), 1u);

  auto gone = base::AtomicWriteFile(dir / "no-such-folder" / "f", "x");
  ASSERT_TRUE(gone);
  // Compared only up to ".tmp.", since the process id and the reason come after it.
  EXPECT_EQ(gone.Text().rfind("open " + (dir / "no-such-folder" / "f").string() + ".tmp.", 0), 0u)
      << gone.Text();
}

TEST(IsDomainNameTest, OneRule) {
  std::string label63(63, 'a'), label64(64, 'a');
  std::string long253, long254;
  // Joins labels with dots, leaving room for the dot each time: the length goes 63, 127, 191, and
  // the last label is cut to 253 - 191 - 1 = 61.
  while (long253.size() < 253)
    long253 += (long253.empty() ? "" : ".") +
               std::string(std::min<size_t>(63, 253 - long253.size() - (long253.empty() ? 0 : 1)), 'b');
  // The last label grows from 61 to 62 characters, still allowed, so only the total of 254 can
  // reject this name.
  long254 = long253 + "c";
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"example.com", true},
      {"A-b_c.Example.COM", true},
      {"localhost", true},
      {"example.com.", true},
      {"xn--fiqs8s.cn", true},
      {label63 + ".com", true},
      {long253, true},
      {"", false},
      {".example.com", false},
      {"-bad.example", false},
      {"a..b", false},
      {"a b.com", false},
      {"a/b", false},
      {"a;rm", false},
      {label64 + ".com", false},
      {long254, false},
      {"caf\xc3\xa9.fr", false},
      {"1.2.3.4:80", false},
  };
  // Checks the builder above: at another length the two long names would no longer sit on either
  // side of the limit.
  ASSERT_EQ(long253.size(), 253u);
  for (const auto& c : cases) EXPECT_EQ(base::IsDomainName(c.in), c.want) << c.in;
}

}  // namespace
