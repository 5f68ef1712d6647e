// One TCP connection of the stack: its receive queue and window budget,
// its send queue, and the sink that moves its bytes to a descriptor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "lwip/netstack_loop.h"

namespace netstack::detail {

constexpr size_t kTxCap = 512 * 1024;       // bytes queued per connection before Write blocks
constexpr size_t kRecvedBatch = 64 * 1024;  // window reopened in steps of this (or when drained)
// Receive windows: a connection starts with a small one and grows it while
// little received data waits in the stack (process-wide), and gives it back
// down to the floor while much does; so one fast stream gets the whole
// window and a hundred streams into a slow proxy cannot fill memory.
constexpr size_t kWndStart = 64 * 1024;
constexpr size_t kWndFloor = 32 * 1024;
constexpr int64_t kGrowBelow = 4 * 1024 * 1024;    // held bytes under which windows grow
constexpr int64_t kShrinkAbove = 8 * 1024 * 1024;  // and over which they shrink
constexpr int kSinkIov = 256;                      // segments per send to a sink
constexpr size_t kSinkTurn = 1024 * 1024;          // bytes one sink sends per loop turn
constexpr size_t kSourceBuf = 64 * 1024;           // one receive from a source socket
// Send buffers, the same way: each connection may hold lwIP's whole send
// buffer while little waits for the hosts (process-wide), and only the
// floor while much does; so a hundred downloads neither fill memory nor
// empty the segment pool.
constexpr size_t kTxFloor = 128 * 1024;
constexpr int64_t kTxGrowBelow = 8 * 1024 * 1024;
constexpr int64_t kTxShrinkAbove = 16 * 1024 * 1024;
// The last segments of the pool: many hosts that read nothing would let
// their unsent data fill it, and then no connection could even be
// accepted, let alone move. Bulk data stops short of kSegReserve; a
// connection with fewer than kSegFewQueued queued (a new one, or one whose
// host reads) may go on into it with what its host's window takes at
// once, and the last kSegFlagsOnly stay for handshakes and FINs.
constexpr int kSegReserve = MEMP_NUM_TCP_SEG / 8;
constexpr int kSegFlagsOnly = 256;
constexpr int kSegFewQueued = 16;
constexpr u32_t kSourceAckPull = 64 * 1024;  // unacknowledged bytes that make the acknowledgements pull
constexpr size_t kAckPullRoom = kSourceBuf;  // room an acknowledgement must leave to read the source
constexpr u32_t kCloseFlushMs = 30000;       // a closed connection's unsent data waits this long at most
// Probes of a connection whose host went quiet (a relay whose host is gone
// ends within 20 s + 4 x 5 s).
constexpr u32_t kKeepIdleMs = 20000;
constexpr u32_t kKeepIntervalMs = 5000;
constexpr u32_t kKeepCount = 4;

class TcpConnImpl final : public TcpConn, public std::enable_shared_from_this<TcpConnImpl> {
 public:
  TcpConnImpl(struct tcp_pcb* pcb, Endpoint local, Endpoint remote)
      : pcb_(pcb), local_(local), remote_(remote) {}
  ~TcpConnImpl() override;

  // Stack lock held: wire the lwIP callbacks.
  void Attach();

  errs::Result<size_t> Read(std::span<uint8_t> buf) override;

  errs::Result<size_t> ReadTo(int fd) override;

  void SinkTo(int fd, std::function<void(bool eof)> done) override;

  // Any thread: the loop sends what is queued to the sink on its next turn,
  // so the thread that brought the data (the pump) goes on reading while
  // the loop sends many segments with one call.
  void QueueSink();

  // The loop thread, without the stack lock: sends what is queued to the
  // sink without waiting, then settles the window and the sink's end under
  // the stack lock. The buffers stay queued (and the descriptor in use)
  // while a send runs unlocked; a FinishSink meanwhile is left to us.
  void SinkSend(std::mutex& core);

  // Stack lock held: the sink has room again.
  void SinkWritable();

  // Stack lock held: reopens the window by what was sent, ends the sink or
  // waits for room.
  void SinkSettle(bool blocked, bool failed);

  // Stack lock held.
  void FinishSink(bool eof);

  void SourceFrom(int fd, std::function<void(size_t)> got, std::function<void(bool eof)> done) override;

  // Stack lock held: the source socket may have data again.
  void SourceReadable();

  errs::Error Write(std::span<const uint8_t> data) override;

  // When nothing waits before data and the stack lock is free, the bytes
  // go straight into lwIP's segments: the caller's buffer is copied once,
  // not first into the queue. Returns the bytes taken; the rest (and every
  // error) goes the queued way.
  size_t WriteNow(std::span<const uint8_t> data);

  errs::Error CloseWrite() override;

  void Close() override;

  void Abort() override;

  void SetReadTimeout(std::chrono::milliseconds t) override;
  Endpoint LocalAddr() const override { return local_; }
  Endpoint RemoteAddr() const override { return remote_; }

  // Stack lock held.
  void AbortNow();

  void MarkDead(const std::string& why);

  // Stack lock held: everything other threads asked for since the last turn.
  void Service();

  // Stack lock held: bytes lwIP holds for sending (queued and unacknowledged).
  // (lwIP may count a little over its buffer right after the handshake.)
  size_t Unsettled() const;

  // Stack lock held: what may go into lwIP's send buffer now.
  size_t SendRoom();
  // Stack lock held: the bytes of new segments the pool has room for on
  // this connection (see kSegReserve); 0: it waits for segments.
  size_t SegmentRoom() const;

  // Stack lock held: the segment pool ran dry for this connection; it
  // goes again, in turn with the others, once acknowledgements free some.
  void WaitSegments();

  // Stack lock held: its turn after WaitSegments.
  void SegmentsFreed();
  bool WaitingSegments() const { return segWaiting_; }

  // Stack lock held: a closed connection whose data did not drain in time.
  bool Overdue(u32_t now);

 private:
  // Never called under mu_: service runs now when the stack lock is free.
  void Schedule();

  // Under mu_: waits for data, end of stream or an end. Returns what Read
  // returns when there is nothing to read (0 at end of stream), or none
  // when bytes are queued.
  std::optional<errs::Result<size_t>> WaitReadable(std::unique_lock<std::mutex>& lk);

  void Consumed(size_t take);  // under mu_

  void FinishReadLocked(std::unique_lock<std::mutex>& lk, size_t);

  void ReleaseAllLocked();  // under mu_

  void Detach();

  // Stack lock held: free what the reader took and reopen the window by
  // it, sized as above; all: the whole window (before a close, which lwIP
  // answers with a reset otherwise). Small amounts wait while the window
  // is still wide: each reopening costs the host an acknowledgement.
  void DrainRecved(bool all = false);

  // Stack lock held: move queued bytes into lwIP as its send buffer allows.
  // kClosed: it closed the connection, and the stack's reference with it, so
  // the caller must not touch it unless it holds one of its own; kAborted:
  // it had to abort the PCB as well (callbacks then answer ERR_ABRT).
  enum class Pumped { kOpen, kClosed, kAborted };
  Pumped Pump();
  // A callback's pump, then the source: what OnSent and OnPoll answer.
  static err_t PumpThenPull(TcpConnImpl* c);

  // Stack lock held: moves what the source socket has into lwIP's send
  // buffer as far as it has room; waits for readability when the socket
  // has nothing. Returns true when it wrote.
  bool PullSource();
  bool AckPullWaits();  // an acknowledgement leaves the source for a later one

  // Stack lock held.
  void FinishSource(bool eof);

  // Stack lock held: brings this connection's share of gTxHeld up to date
  // (Uncount: the PCB is gone).
  void CountTx();
  void Uncount();

  static err_t OnRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t);

  static err_t OnSent(void* arg, struct tcp_pcb*, u16_t);

  static err_t OnPoll(void* arg, struct tcp_pcb*);

  // lwIP has freed the PCB already.
  static void OnErr(void* arg, err_t err);

  struct tcp_pcb* pcb_;                           // under the stack lock
  int sinkFd_ = -1;                               // written under the stack lock and mu_, read under either
  bool sinkArmed_ = false, sinkWaiting_ = false;  // under the stack lock, as the two below
  std::function<void(bool)> sinkDone_;
  // The source: our duplicate of its descriptor (the loop's readability
  // events key on it), whether it is in the loop's set and armed.
  base::UniqueFd srcFd_;
  bool srcArmed_ = false, srcWaiting_ = false;
  std::function<void(size_t)> srcGot_;
  std::function<void(bool)> srcDone_;
  const Endpoint local_, remote_;
  std::atomic<bool> queued_{false}, sinkQueued_{false};
  // Under the stack lock: the window's size, the part of lwIP's window not
  // offered, bytes taken but not yet offered again; held_: bytes of this
  // connection counted in gRxHeld.
  size_t wnd_ = 0, withheld_ = 0, credit_ = 0;
  int64_t held_ = 0;
  // Under the stack lock: this connection's send cap, its bytes counted in
  // gTxHeld, and whether it waits for segments.
  size_t txCap_ = TCP_SND_BUF, txCounted_ = 0;
  bool segWaiting_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pbuf*> rxq_;
  std::vector<pbuf*> freeq_;  // read to the end; freed by the loop
  size_t rxOff_ = 0, rxBytes_ = 0, toRecv_ = 0;
  bool rxEof_ = false, reading_ = false, sending_ = false, sinkEndPending_ = false;
  std::deque<std::vector<uint8_t>> txq_;
  size_t txOff_ = 0, txBytes_ = 0;
  bool wantShut_ = false, shutDone_ = false, wantClose_ = false, wantAbort_ = false;
  bool dead_ = false, closed_ = false;
  u32_t closeAt_ = 0;
  std::string errText_;
  std::chrono::milliseconds readTimeout_{0};
};

}  // namespace netstack::detail
