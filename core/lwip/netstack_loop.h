// lwIP is single-threaded here (NO_SYS): every lwIP call runs under one
// stack lock. A thread that brings work (the pump with a packet, a handler
// that wrote or read) runs it at once when the lock is free, so the common
// case costs no thread hop; otherwise it hands the work to the loop thread
// (packets by pointer, connections marked once), which sleeps in poll() on
// an eventfd that producers only signal when they find its queue empty, so
// a busy loop takes many items per wake-up. The loop also runs the timers. TCP payload stays in the pbufs
// lwIP delivered until the handler reads it; the receive window is only reopened (in batches) when the
// handler has taken the bytes, so a slow reader slows its sender instead of filling memory. UDP is taken
// before lwIP's UDP layer by a raw PCB, so that datagrams to any address and port form flows.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lwip/netstack.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/raw.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
}

extern "C" u32_t sys_now(void);  // the timers' clock, netstack_loop.cpp

// The stack's own parts, shared by its files only.
namespace netstack::detail {

constexpr size_t kMtu = 1500;
constexpr size_t kTrimAfter = 4 * 1024 * 1024;  // bytes held by the stack that make a bulk transfer
constexpr size_t kTrimQuiet = 1024 * 1024;      // free heap grown since a trim that a quiet stack trims
constexpr size_t kHeapBusy = 512 * 1024;        // bytes held by the stack while data streams
constexpr int kHeapKeep = 4 * 1024 * 1024;      // free memory a heap keeps meanwhile before it shrinks
constexpr int kHeapDefault = 128 * 1024;        // glibc's own threshold

inline const errs::Error kClosedErr("use of closed network connection", errs::kClosed);

// Received bytes the stack holds for all connections (not yet taken).
inline std::atomic<int64_t> gRxHeld{0};
// Bytes lwIP holds for sending, over every connection (under the stack lock).
inline int64_t gTxHeld = 0;

inline Endpoint FromLwip(const ip_addr_t* a, u16_t port) {
  Endpoint e;
  std::memcpy(e.ip.data(), &ip_2_ip4(a)->addr, 4);
  e.port = port;
  return e;
}

class TcpConnImpl;
class UdpFlowImpl;

class Loop {
 public:
  Loop();

  void Post(std::function<void()> fn);

  // Runs fn under the stack lock now if nobody holds it.
  template <class F>
  bool TryRunNow(F&& fn) {
    if (inCore_) return false;  // called back from inside the stack: queue it
    std::unique_lock lk(core_, std::try_to_lock);
    if (!lk) return false;
    CoreScope scope;
    Refresh();
    TakeReleased();
    fn();
    EndTurn();
    return true;
  }

  // Marks the thread as holding the stack lock.
  struct CoreScope {
    CoreScope() { inCore_ = true; }
    ~CoreScope() { inCore_ = false; }
  };
  static thread_local bool inCore_;

  // Packets keep their order: whoever holds the stack lock takes the
  // queued ones first (a reordered segment would look like a loss to the
  // host's sender and halve its rate).
  void PushInput(pbuf* p);
  // A batch in one turn: the acknowledgements it makes leave at its end,
  // from this thread, and need no wake-up of the loop.
  void PushInputs(std::span<pbuf* const> ps);

  void PushSink(std::shared_ptr<TcpConnImpl> c);

  void PushWork(std::shared_ptr<TcpConnImpl> c);

  // --- registrations (any thread)
  std::mutex regMu;
  std::shared_ptr<TcpHandler> tcpHandler;
  std::shared_ptr<UdpHandler> udpHandler;
  std::shared_ptr<OutputFn> output;
  std::shared_ptr<std::function<void()>> flush;
  std::shared_ptr<HoldFn> hold;

  // Packets a hold function is done with; freed by whoever next holds the
  // stack lock (a pbuf's count is the stack's to change).
  void Release(std::span<void* const> refs) {
    std::lock_guard lk(relMu_);
    released_.insert(released_.end(), refs.begin(), refs.end());
    releasedCount_.store(released_.size(), std::memory_order_release);
  }
  void TakeReleased() {  // under the stack lock
    if (releasedCount_.load(std::memory_order_acquire) == 0) return;
    std::vector<void*> all;
    {
      std::lock_guard lk(relMu_);
      all.swap(released_);
      releasedCount_ = 0;
    }
    for (auto* r : all) pbuf_free(static_cast<pbuf*>(r));
  }

  std::atomic<uint64_t> outputGen{1};  // bumped by every registration

  std::shared_ptr<OutputFn> Output();
  // The output's end of turn, for output from outside the stack (UDP).
  void FlushOutput() {
    std::shared_ptr<std::function<void()>> f;
    {
      std::lock_guard lk(regMu);
      f = flush;
    }
    if (f) (*f)();
  }

  // Under the stack lock, before it is let go: gives the connections that
  // wait for segments their turn, and hands this turn's packets on.
  void EndTurn() {
    if (segFreed && !segWait.empty()) RetrySegWaiters();
    segFreed = false;
    if (!emitted_) return;
    emitted_ = false;
    if (flush_) (*flush_)();
  }

  // Under the stack lock: connections that found the segment pool empty,
  // in the order they go again, and whether acknowledgements freed some
  // since.
  std::vector<std::weak_ptr<TcpConnImpl>> segWait;
  bool segFreed = false;
  void RetrySegWaiters();

  // --- live objects
  std::unordered_map<TcpConnImpl*, std::shared_ptr<TcpConnImpl>> conns;  // under the stack lock
  std::atomic<size_t> tcpCount{0};
  std::mutex flowMu;
  std::map<uint64_t, std::shared_ptr<UdpFlowImpl>> flows;
  std::atomic<uint64_t> udpRefused{0};  // datagrams of new flows past kMaxUdpFlows

  void Input(pbuf* p);
  // The connection a reset from the host is for, when lwIP will not take
  // it (not at the expected sequence number).
  struct tcp_pcb* UnacceptedReset(const uint8_t* pkt, size_t ihl);
  void TakeQueuedInput();  // under the stack lock
  void SinksReady(const std::vector<int>& fds);
  void Forget(TcpConnImpl* c);
  void CloseAllNow();
  void SweepDeadlines();

 private:
  // Producers signal only the transition from nothing to do to something.
  bool IdleLocked() const {
    return tasks_.empty() && input_.empty() && work_.empty() && sinkq_.empty() && !ackFlush_ && !retry_;
  }
  void Refresh() {  // under the stack lock
    uint64_t g = outputGen.load(std::memory_order_acquire);
    if (g != outGen_) {
      outGen_ = g;
      std::lock_guard lk(regMu);
      out_ = output;
      flush_ = flush;
      hold_ = out_ ? hold : nullptr;
    }
  }
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void Run();

  static err_t NetifInit(struct netif* n);

  static err_t NetifOutput(struct netif*, struct pbuf* p, const ip4_addr_t*);

  // Pure acknowledgements (SACK blocks included) wait for the end of the
  // loop's turn, and a newer one of the same connection replaces the one
  // waiting: a fast sender is acknowledged every few segments instead of
  // every second one, and the pump does not run the host's processing of
  // each. After a loss every segment past the hole is acknowledged at once
  // with SACK blocks, the newest first and repeating the older ones (up to
  // the four lwIP keeps), so those are held too (see kSackMerge). Any other packet of that
  // connection carries the newer acknowledgement itself, but not the SACK
  // blocks: a held one with blocks goes out before it. Under the stack
  // lock; true when pkt was kept (or made obsolete).
  struct HeldAck {
    uint8_t key[12];  // addresses and ports
    uint8_t len;
    uint8_t merged;   // newer ones it took the place of, while it had SACK blocks
    uint8_t pkt[80];  // IPv4 and TCP headers with options, no data
  };
  // In a recovery each acknowledgement lets the host send again: one per few
  // segments keeps its sending smooth, where one per turn would release bursts
  // that the adapter's queue drops.
  static constexpr uint8_t kSackMerge = 3;
  std::vector<HeldAck> acks_;
  bool batch_ = false;  // under the stack lock: a batch's end flushes the acknowledgements

  bool HoldAck(const uint8_t* pkt, size_t len);

 public:
  void FlushAcks();  // under the stack lock

  void QueueAckFlush();

  // The output refused segments for lack of room, and now has some.
  void QueueRetry();

 private:
  static u8_t UdpRecv(void* arg, struct raw_pcb*, struct pbuf* p, const ip_addr_t*);
  static err_t Accept(void* arg, struct tcp_pcb* pcb, err_t err);
  void EnsureListener(uint16_t port);

 public:
  static Loop* Instance() {
    static Loop* loop = new Loop();  // lives for the process, like lwIP's globals
    return loop;
  }

 private:
  int wake_ = -1;
  int ep_ = -1;  // the wake-up handle and the sinks that wait for room
  // Never joined: the loop is the process's one stack (lwIP's state is
  // global) and is never destroyed, so its thread ends with the process.
  std::thread run_;

 public:
  // Under the stack lock: sinks by descriptor, for their writability events.
  std::unordered_map<int, std::weak_ptr<TcpConnImpl>> sinks;
  // Waits (once) until fd can take more; first: not yet in the set.
  void ArmSink(int fd, bool first);
  void DropSink(int fd, bool added);
  // Under the stack lock: sources by (our own) descriptor, for their
  // readability events.
  std::unordered_map<int, std::weak_ptr<TcpConnImpl>> sources;
  void ArmSource(int fd, bool first);
  void DropSource(int fd, bool added);
  // Under the stack lock: what sources receive into before lwIP copies it.
  std::vector<uint8_t> sourceBuf;

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;
  std::vector<pbuf*> input_;
  std::atomic<size_t> inputQueued_{0};  // input_.size(), read without mu_
  std::vector<std::shared_ptr<TcpConnImpl>> work_;
  std::vector<std::shared_ptr<TcpConnImpl>> sinkq_;  // sinks with bytes to send
  bool ackFlush_ = false;                            // acknowledgements wait
  bool retry_ = false;                               // refused segments go out again
  std::mutex core_;                                  // the stack lock: every lwIP call runs under it
  std::shared_ptr<OutputFn> out_;                    // under the stack lock; the registered output function
  std::shared_ptr<std::function<void()>> flush_;     // and its end of turn
  std::shared_ptr<HoldFn> hold_;                     // and its by-reference form
  std::mutex relMu_;
  std::vector<void*> released_;
  std::atomic<size_t> releasedCount_{0};
  bool emitted_ = false;  // out_ ran since the last EndTurn
  uint64_t outGen_ = 0;
  struct netif nif_ {};
  struct raw_pcb* udp_ = nullptr;
  // A listener per destination port, and when a handshake last came to it
  // (sys_now): past the pool's bound the one idle longest goes.
  struct Listener {
    struct tcp_pcb* pcb;
    u32_t used;
  };
  std::unordered_map<uint16_t, Listener> listeners_;
  u32_t lastSweep_ = 0;
  bool bulk_ = false;      // much was held at a sweep since the last trim
  bool keepHeap_ = false;  // the heaps keep freed memory (kHeapKeep)
};

}  // namespace netstack::detail
