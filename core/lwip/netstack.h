// The core's user-space TCP/IP stack: lwIP driven from one event loop, with
// a connection layer that hands every TCP connection and UDP flow the host
// sends into the adapter to a registered handler, whatever its destination.
//
// One TCP handler, one UDP handler and one output function exist per
// process (lwIP is a process-wide singleton); a new registration replaces
// the previous one. Both the own tunnel's direct path and the SOCKS5 mode
// use this layer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/errs.h"

namespace netstack {

// An IPv4 address (network order bytes) and a port.
struct Endpoint {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;
  std::string IPString() const;
  std::string String() const;  // "1.2.3.4:80"
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The stack's end of one TCP connection the host opened. Safe to use from
// any thread; Read and Write block.
class TcpConn {
 public:
  virtual ~TcpConn() = default;
  // Bytes read; 0 with no error at end of stream (the host half-closed).
  virtual errs::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Like Read, but writes what is queued straight to a blocking descriptor
  // (writev from the stack's buffers, no copy); 0 at end of stream. An
  // error of the descriptor comes back as "write: <reason>".
  virtual errs::Result<size_t> ReadTo(int fd) = 0;
  // From now on the stack itself sends every received byte to the socket
  // fd (non-blocking sends from whichever thread runs the stack, waiting
  // for room without a thread of the caller's). done runs once, inside the
  // stack (of this connection it may only call Close and Abort, which
  // queue their work): with true after
  // the end of stream was reached and everything sent, with false on a
  // send error or when the connection ended otherwise. Read and ReadTo must
  // not be used afterwards.
  virtual void SinkTo(int fd, std::function<void(bool eof)> done) = 0;
  // From now on the stack itself reads the socket fd and sends what it
  // reads to the host (non-blocking receives from whichever thread runs the
  // stack, as the host's acknowledgements make room, so no thread of the
  // caller's waits in between). got, when given, runs inside the stack with
  // the size of each receive. done runs once, inside the stack (as SinkTo's
  // done): with true at the socket's end of
  // stream (the stack then sends FIN after the data), with false on a
  // receive error or when the connection ended otherwise. fd stays the
  // caller's; Write and CloseWrite must not be used afterwards.
  virtual void SourceFrom(int fd, std::function<void(size_t)> got, std::function<void(bool eof)> done) = 0;
  // Queues all of data for sending; blocks while the send buffer is full.
  virtual errs::Error Write(std::span<const uint8_t> data) = 0;
  // Sends FIN after the queued data; reading goes on.
  virtual errs::Error CloseWrite() = 0;
  // Flushes queued data, then closes; blocked calls return at once.
  virtual void Close() = 0;
  // Resets the connection.
  virtual void Abort() = 0;
  // A read that waits longer than this fails with "i/o timeout"; zero: none.
  virtual void SetReadTimeout(std::chrono::milliseconds t) = 0;
  virtual Endpoint LocalAddr() const = 0;   // the host application's end
  virtual Endpoint RemoteAddr() const = 0;  // the destination it dialled
};

// The stack's side of one UDP flow (one host source address and port).
class UdpFlow {
 public:
  virtual ~UdpFlow() = default;
  // Delivers a datagram to the host application as if sent by src.
  virtual errs::Error WriteFrom(std::span<const uint8_t> data, const Endpoint& src) = 0;
  // Ends the flow; the next datagram from the same source starts a new one.
  virtual void Close() = 0;
  virtual Endpoint LocalAddr() const = 0;
};

// Runs on a thread of its own (small stack) for each accepted connection; an
// error return resets the connection, no error means the handler owns it.
// The handler may keep the thread for the connection's whole life.
using TcpHandler = std::function<errs::Error(std::shared_ptr<TcpConn> conn, Endpoint target)>;

class UdpHandler {
 public:
  virtual ~UdpHandler() = default;
  // First datagram of a new flow, on a thread of its own. Datagrams that
  // arrive meanwhile (up to 64, the first one included) are passed to
  // ReceiveTo once it returned; an error closes the flow.
  virtual errs::Error Connect(std::shared_ptr<UdpFlow> flow, Endpoint target) = 0;
  // Each datagram of a connected flow; data is valid only during the call.
  virtual errs::Error ReceiveTo(std::shared_ptr<UdpFlow> flow, std::span<const uint8_t> data,
                                Endpoint target) = 0;
};

// Takes each IPv4 packet the stack emits towards the host (valid only during
// the call); returns the bytes taken, 0 when the packet was lost.
using OutputFn = std::function<int(std::span<const uint8_t> packet)>;

void RegisterTcpHandler(TcpHandler h);
void RegisterUdpHandler(std::shared_ptr<UdpHandler> h);
// flush, when given, runs (inside the stack) at the end of every turn that
// emitted packets: until then the output may hold them, so that one turn's
// packets reach the adapter together.
void RegisterOutputFn(OutputFn fn, std::function<void()> flush = nullptr);
// With a hold function registered too, a packet in one buffer goes to it
// instead, by reference. kTaken: it keeps the bytes, which stay as they
// are until the reference comes back through ReleaseOutput. kDropped: the
// packet is lost. kBusy: the adapter has no room now; a TCP segment stays
// with its connection and goes out again after RetryOutput (as after a
// driver's refusal), anything else is lost. A registration of the output
// function clears it: register it after that.
enum class Held { kTaken, kDropped, kBusy };
using HoldFn = std::function<Held(std::span<const uint8_t> packet, void* ref)>;
void RegisterHoldFn(HoldFn fn);
// Gives back references a hold function kept (any thread).
void ReleaseOutput(std::span<void* const> refs);
// The adapter has room again after a kBusy: the connections send what
// they kept (any thread; one loop turn however often it is called).
void RetryOutput();

// A packet buffer the stack can take over without a copy: a reader fills it
// straight from the adapter and hands it to Stack::Input.
class InBuf {
 public:
  InBuf() = default;
  explicit InBuf(size_t capacity);
  ~InBuf();
  InBuf(InBuf&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  InBuf& operator=(InBuf&& o) noexcept;
  InBuf(const InBuf&) = delete;
  InBuf& operator=(const InBuf&) = delete;
  explicit operator bool() const { return p_ != nullptr; }
  uint8_t* data();
  size_t capacity() const;

 private:
  friend class Stack;
  void* p_ = nullptr;  // the stack's packet buffer
};

// UDP flows open at once; a datagram that would open one more is dropped.
inline constexpr size_t kMaxUdpFlows = 1024;
// TCP connections the stack holds at once (lwIP's pool of connections).
inline constexpr size_t kMaxTcpConns = 4096;
// Threads SpawnSmall runs at once: one per TCP connection, and per UDP
// flow one while it connects and one its handler keeps for the flow's life.
// A connection's thread may outlive its connection (a handler still
// dialling after the host's reset), so the pool alone does not bound them.
inline constexpr size_t kMaxSmallThreads = kMaxTcpConns + 2 * kMaxUdpFlows;

// Starts fn on a thread with a small stack (256 KiB; the stack's handler
// threads and the relays use it, so that many connections fit), counted by
// the stack until fn and what it holds are gone. False, with fn dropped and
// a line logged, when kMaxSmallThreads run already or no thread can be had:
// the caller refuses what the thread was for.
[[nodiscard]] bool SpawnSmall(std::function<void()> fn);
// Lowers the bound of SpawnSmall (tests); 0 restores kMaxSmallThreads.
void SetMaxSmallThreads(size_t n);

// A handle on the process's stack. New starts the event loop the first time.
class Stack {
 public:
  static std::shared_ptr<Stack> New();
  // Feeds one IPv4 packet from the host into the stack (copied).
  errs::Result<size_t> Write(std::span<const uint8_t> packet);
  // Feeds the first len bytes of buf into the stack; the buffer is taken.
  errs::Result<size_t> Input(InBuf buf, size_t len);
  // Feeds a reader's batch (bufs[i] holding lens[i] bytes; each buffer
  // taken, whatever its packet): taken in one turn of the stack, whose
  // acknowledgements leave together at its end. Returns the packets fed;
  // the ones that are not IPv4 are dropped.
  size_t InputBatch(std::span<InBuf> bufs, std::span<const size_t> lens);
  // Resets every TCP connection and ends every UDP flow the stack has now.
  void CloseAll();
  // Open TCP connections and UDP flows (for tests and status).
  size_t TcpCount() const;
  size_t UdpCount() const;
  // Datagrams dropped because they would have opened a flow past kMaxUdpFlows.
  uint64_t UdpRefused() const;
  // SpawnSmall threads running now, and the ones refused over the bound.
  size_t SmallThreads() const;
  uint64_t SmallRefused() const;
  // Waits at most limit for every SpawnSmall thread to end (after CloseAll
  // and the handlers' own closes, before what they use goes); false when
  // some still run then.
  bool WaitSmallThreads(std::chrono::milliseconds limit) const;
  // Received TCP bytes the stack holds that no handler has taken yet.
  size_t HeldBytes() const;
};

// The Internet checksum (ipv4::Checksum); exposed for tests.
uint16_t Checksum(std::span<const uint8_t> data, uint32_t initial = 0);

}  // namespace netstack
