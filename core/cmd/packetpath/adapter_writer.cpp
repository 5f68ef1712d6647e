#include "cmd/packetpath/adapter_writer.h"

#include <malloc.h>

#include <algorithm>

namespace tun {

AdapterWriter::~AdapterWriter() {
  std::vector<void*> refs;
  refsOf(q_, refs);
  refsOf(held_, refs);
  release(refs);
}

void AdapterWriter::release(std::vector<void*>& refs) {
  if (!refs.empty() && release_) release_(refs);
  refs.clear();
}

void AdapterWriter::Open() {
  std::vector<void*> refs;
  {
    std::lock_guard h(heldMu_);
    std::lock_guard lk(mu_);
    refsOf(q_, refs);
    refsOf(held_, refs);
    q_.clear();
    held_.clear();
    queued_ = 0;
    open_ = true;
    closed_ = false;
    accepting_ = true;
  }
  release(refs);
  roomAfterTurn();  // what a closed run refused may go out now
}

void AdapterWriter::roomAfterTurn() {
  if (wantRoom_.load(std::memory_order_relaxed) && wantRoom_.exchange(false) && room_) room_();
}

AdapterWriter::Put AdapterWriter::push(std::span<const uint8_t> p, Packet* owned) {
  {
    std::lock_guard lk(mu_);
    if (!open_ || closed_) return Put::kClosed;
    if (q_.size() >= bound_) return Put::kFull;
    Item it;
    if (owned) {
      it.owned = std::move(*owned);
    } else if (!spare_.empty()) {
      it.owned = std::move(spare_.back());
      spare_.pop_back();
      it.owned.assign(p.begin(), p.end());
    } else {
      it.owned.reserve(std::max(p.size(), mtu_));
      it.owned.assign(p.begin(), p.end());
    }
    q_.push_back(std::move(it));
    queued_ = q_.size();
    if (!idle_) return Put::kQueued;
    idle_ = false;
  }
  cv_.notify_one();
  return Put::kQueued;
}

AdapterWriter::Put AdapterWriter::hold(std::span<const uint8_t> p, void* ref) {
  std::lock_guard h(heldMu_);
  if (!accepting_) return Put::kClosed;
  size_t n = queued_.load(std::memory_order_relaxed) + held_.size();
  if (ref && n >= busyAt_) {
    // Set while what fills the queue is still to be written: the turn
    // that writes it sees the flag.
    wantRoom_ = true;
    return Put::kBusy;
  }
  if (n >= bound_) return Put::kFull;
  Item it;
  if (ref) {
    it.data = p.data();
    it.len = p.size();
    it.ref = ref;
  } else {
    if (!heldSpare_.empty()) {
      it.owned = std::move(heldSpare_.back());
      heldSpare_.pop_back();
    } else {
      it.owned.reserve(std::max(p.size(), mtu_));
    }
    it.owned.assign(p.begin(), p.end());
  }
  held_.push_back(std::move(it));
  if (held_.size() >= kHoldMax) kickLocked();
  return Put::kQueued;
}

void AdapterWriter::Kick() {
  std::lock_guard h(heldMu_);
  kickLocked();
}

void AdapterWriter::kickLocked() {
  if (held_.empty()) return;
  bool wake;
  std::vector<void*> refs;
  {
    std::lock_guard lk(mu_);
    if (open_ && !closed_) {
      for (auto& it : held_) q_.push_back(std::move(it));
    } else {
      refsOf(held_, refs);
    }
    held_.clear();
    queued_ = q_.size();
    while (heldSpare_.size() < kHoldMax && !spare_.empty()) {
      heldSpare_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
    wake = idle_ && !q_.empty();
    if (wake) idle_ = false;
  }
  release(refs);
  if (wake) cv_.notify_one();
}

void AdapterWriter::Close() {
  accepting_ = false;
  {
    std::lock_guard lk(mu_);
    if (open_ && !closed_ && q_.size() < bound_) {
      Item end;
      end.marker = true;
      q_.push_back(std::move(end));
    }
    closed_ = true;
  }
  cv_.notify_all();
}

// The emptied buffers go back for reuse, so that copies made on the
// producers' threads are not freed on this one; borrowed bytes go back to
// their owner once written.
AdapterWriter::End AdapterWriter::Run(const BatchFn& write, const std::function<bool()>& stop,
                                      const ErrorFn& onError) {
  std::deque<Item> batch;
  std::vector<std::span<const uint8_t>> spans;
  std::vector<void*> refs;
  while (!stop()) {
    {
      std::unique_lock lk(mu_);
      for (auto& it : batch)
        if (!it.ref && spare_.size() < kSpares && it.owned.capacity() >= mtu_ &&
            it.owned.capacity() <= 2 * mtu_)
          spare_.push_back(std::move(it.owned));
      batch.clear();
      if (q_.empty() && !closed_) {
        idle_ = true;
        // Idle for a while: the buffers kept for a burst go back (a bulk
        // transfer that is over would otherwise leave them resident).
        if (!cv_.wait_for(lk, kIdleRelease, [this] { return !q_.empty() || closed_; }) && !spare_.empty()) {
          std::vector<Packet> drop;
          drop.swap(spare_);
          lk.unlock();
          drop.clear();
          malloc_trim(0);
          lk.lock();
        }
        cv_.wait(lk, [this] { return !q_.empty() || closed_; });
        idle_ = false;
      }
      if (q_.empty()) return End::kClosed;
      batch.swap(q_);
      queued_ = 0;
    }
    spans.clear();
    bool marker = false;
    for (auto& it : batch) {
      if (it.marker) marker = true;
      if (!marker) spans.push_back(it.Bytes());
    }
    if (!spans.empty()) write(spans, onError);
    refsOf(batch, refs);  // written, or after the marker: done with either way
    for (auto& it : batch) it.ref = nullptr;
    release(refs);
    roomAfterTurn();
    if (marker) return End::kMarker;
  }
  return End::kStopped;
}

}  // namespace tun
