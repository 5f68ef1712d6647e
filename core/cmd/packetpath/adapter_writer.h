// The one writer of an adapter: producers (the stack's output on whatever
// thread drives it, a tunnel session) only queue; a thread of the owner's
// runs Run, takes the whole queue per turn and hands it over as one batch
// of writes, one packet each.
// Writing into the adapter makes the host process the packet on the
// writing thread, so that work stays off the producers. The queue is
// bounded and a full queue drops: no producer ever waits for the adapter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "lwip/netstack.h"
#include "base/errs.h"

namespace tun {

class AdapterWriter {
 public:
  using Packet = std::vector<uint8_t>;
  using ErrorFn = std::function<void(const errs::Error&)>;
  // Writes a turn's packets in order, reporting each failed one.
  using BatchFn = std::function<void(std::span<const std::span<const uint8_t>>, const ErrorFn&)>;
  // Gives back the references of packets taken by HoldRef once their
  // writes are done (or the packets dropped); any thread.
  using ReleaseFn = std::function<void(std::span<void* const>)>;
  // kBusy: refused for now, the producer keeps the packet (HoldRef only).
  enum class Put { kQueued, kFull, kClosed, kBusy };
  enum class End { kMarker, kClosed, kStopped };

  // bound: packets the queue holds; mtu: the size of the reused buffers;
  // room: runs after the writer's turn that follows a kBusy (on its thread),
  // or at the next Open.
  AdapterWriter(size_t bound, size_t mtu, ReleaseFn release = nullptr, std::function<void()> room = nullptr)
      : bound_(bound ? bound : 1),
        busyAt_(bound_ - bound_ / 4),
        mtu_(mtu),
        release_(std::move(release)),
        room_(std::move(room)) {}
  ~AdapterWriter();
  AdapterWriter(const AdapterWriter&) = delete;
  AdapterWriter& operator=(const AdapterWriter&) = delete;

  // Accepts packets from now on (an earlier run's queue is dropped).
  void Open();
  // Queues a copy of p, into a buffer an earlier write freed when one is kept.
  Put Copy(std::span<const uint8_t> p) { return push(p, nullptr); }
  // Like Copy, but the packet waits on the producers' side until Kick (or
  // until a turn's worth is held): a producer that emits a burst of
  // packets hands them over with one lock of the writer's queue and one
  // wake-up, and the writer gets them together. The queue may then pass
  // its bound by less than a turn.
  Put Hold(std::span<const uint8_t> p) { return hold(p, nullptr); }
  // Like Hold, without a copy: p's bytes must stay as they are until ref
  // comes back through the release function (only when queued). For a
  // producer that can send again (the stack's TCP): refused with kBusy
  // once the queue is three quarters full, which leaves the rest to the
  // producers that cannot wait; the room function runs once the writer
  // has written the turn after.
  Put HoldRef(std::span<const uint8_t> p, void* ref) { return hold(p, ref); }
  // Hands what Hold kept to the writer.
  void Kick();
  // Queues p itself (moved from only when queued, so a refused p is still whole).
  Put Give(Packet& p) { return push(p, &p); }
  // Ends the run: the writer stops after what is queued (when the end
  // marker still fits) and later packets are refused.
  void Close();

  // Writes until Close, or until stop() holds after a turn, handing each
  // turn's packets to write at once. onError sees every failed write; the
  // writer goes on.
  End Run(const BatchFn& write, const std::function<bool()>& stop, const ErrorFn& onError);

  // Test hook: the writer sleeps for lack of packets.
  bool Waiting() {
    std::lock_guard lk(mu_);
    return idle_;
  }
  // Test hook: emptied buffers kept for reuse.
  size_t Spares() {
    std::lock_guard lk(mu_);
    return spare_.size();
  }

 private:
  // A queued packet: its own bytes, or borrowed ones with their reference;
  // or the end marker.
  struct Item {
    Packet owned;
    const uint8_t* data = nullptr;
    size_t len = 0;
    void* ref = nullptr;
    bool marker = false;
    std::span<const uint8_t> Bytes() const {
      return ref ? std::span<const uint8_t>(data, len) : std::span<const uint8_t>(owned);
    }
  };
  Put push(std::span<const uint8_t> p, Packet* owned);
  Put hold(std::span<const uint8_t> p, void* ref);
  void kickLocked();  // under heldMu_
  // Collects the references of items that will not be written.
  template <class C>
  static void refsOf(C& items, std::vector<void*>& refs) {
    for (auto& it : items)
      if (it.ref) refs.push_back(it.ref);
  }
  void release(std::vector<void*>& refs);
  static constexpr size_t kHoldMax = 64;  // held packets handed over without a Kick

  void roomAfterTurn();
  const size_t bound_, busyAt_, mtu_;
  const ReleaseFn release_;
  const std::function<void()> room_;
  std::atomic<bool> wantRoom_{false};  // a HoldRef was refused with kBusy
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> q_;
  static constexpr size_t kSpares = 512;
  // Idle this long, the writer gives its spares back to the system.
  static constexpr std::chrono::milliseconds kIdleRelease{2000};
  std::vector<Packet> spare_;
  bool open_ = false, closed_ = false;
  bool idle_ = false;  // the writer waits; the next producer wakes it
  // The producers' side of Hold: the writer never takes heldMu_, so a
  // producer holding packets does not meet the writer on every packet.
  // Cache lines of their own: the writer's writes next to it would make
  // every Hold wait for the line.
  alignas(64) std::mutex heldMu_;
  std::vector<Item> held_;
  std::vector<Packet> heldSpare_;
  std::atomic<bool> accepting_{false};
  alignas(64) std::atomic<size_t> queued_{0};  // q_.size(), for Hold's bound
};

// The stack's hold function's answer for a HoldRef.
inline netstack::Held AsHeld(AdapterWriter::Put p) {
  switch (p) {
    case AdapterWriter::Put::kQueued: return netstack::Held::kTaken;
    case AdapterWriter::Put::kBusy: return netstack::Held::kBusy;
    default: return netstack::Held::kDropped;
  }
}

}  // namespace tun
