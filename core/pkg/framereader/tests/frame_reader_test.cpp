/*
 * Feeds ReadPacket from a real socket pair, so that bytes arrive in whatever pieces the kernel
 * delivers. Pair holds both descriptors and a writer thread that sends prepared bytes and closes
 * its end, while SocketStream reads the other end without owning it. Framed takes the stated
 * length and the actual body size separately, which lets a case describe a cut packet.
 */
#include "pkg/framereader/frame_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

// A real byte stream: one end of a socket pair, read as the kernel delivers.
class SocketStream : public utils::ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return errs::Error("read fail");
    if (n == 0) return utils::ErrEOF();
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

struct Pair {
  int fd[2];
  std::thread writer;
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    // A writer the test did not read out fails once the other end is gone.
    ::close(fd[0]);
    if (writer.joinable()) writer.join();
    if (fd[1] >= 0) ::close(fd[1]);
  }
  void WriteAndClose(const std::vector<uint8_t>& bytes) {
    writer = std::thread([w = fd[1], bytes] {
      size_t off = 0;
      while (off < bytes.size()) {
        // At most 1000 bytes go out per call, so the largest packet needs at least 66 sends.
        // MSG_NOSIGNAL turns a vanished reader into an error instead of a SIGPIPE that would end
        // the process.
        ssize_t n = ::send(w, bytes.data() + off, std::min<size_t>(bytes.size() - off, 1000), MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(w);
    });
    // The thread closes this descriptor, so -1 keeps the destructor from closing it again.
    fd[1] = -1;
  }
};

std::vector<uint8_t> Framed(size_t len, size_t bodyBytes) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  for (size_t i = 0; i < bodyBytes; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TEST(ReadPacket, StreamCases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t wantLen;     // 0: an error is expected
    std::string error;  // expected error text
  };
  std::vector<Case> cases = {
      {"header only", Framed(16, 14), 16, ""},          {"with payload", Framed(20, 18), 20, ""},
      {"largest", Framed(65535, 65533), 65535, ""},     {"empty stream", {}, 0, "EOF"},
      {"one length byte", {0x00}, 0, "unexpected EOF"}, {"cut inside", Framed(40, 20), 0, "unexpected EOF"},
      {"cut after length", Framed(40, 0), 0, "EOF"},
  };
  // Lengths 0 to 15 are below the 16-byte header and are refused even though 30 more bytes follow.
  for (int l = 0; l < 16; ++l)
    cases.push_back({"short len", Framed(l, 30), 0, "invalid pkt len=" + std::to_string(l)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pr;
    pr.WriteAndClose(c.bytes);
    SocketStream s(pr.fd[0]);
    auto r = utils::ReadPacket(s);
    if (c.wantLen) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->size(), c.wantLen);
      EXPECT_EQ(std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + c.wantLen), *r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
    if (c.error.rfind("invalid", 0) == 0) {
      // Nothing past the length field was consumed.
      uint8_t next = 0xff;
      ASSERT_EQ(::read(pr.fd[0], &next, 1), 1);
      // Framed bodies count up from 0, so the first unread byte is 0.
      EXPECT_EQ(next, 0);
    }
  }
}

TEST(ReadPacket, ConsecutivePacketsWithPaddingLeftToCaller) {
  std::vector<uint8_t> bytes = Framed(18, 16);
  auto second = Framed(16, 14);
  bytes.insert(bytes.end(), second.begin(), second.end());
  Pair pr;
  pr.WriteAndClose(bytes);
  SocketStream s(pr.fd[0]);
  EXPECT_EQ(utils::ReadPacket(s)->size(), 18u);
  EXPECT_EQ(utils::ReadPacket(s)->size(), 16u);
  // The stream ends exactly between packets, so this is a plain end and not a cut.
  EXPECT_EQ(utils::ReadPacket(s).error().Text(), "EOF");
}

}  // namespace
