/*
 * Passes packets from producer threads to a Run loop that writes them in batches. push queues a
 * packet at once, while Hold collects copies under its own lock until Kick or a full hold moves
 * them over together. Where both locks are needed, heldMu_ is taken before mu_. Open has to come
 * first, and Close lets Run finish what is queued.
 */
#include "cmd/tun/adapter_writer.h"

#include <algorithm>

namespace tun {

void AdapterWriter::Open() {
  std::lock_guard h(heldMu_);
  std::lock_guard lk(mu_);
  q_.clear();
  held_.clear();
  queued_ = 0;
  open_ = true;
  closed_ = false;
  accepting_ = true;
}

AdapterWriter::Put AdapterWriter::push(std::span<const uint8_t> p, Packet* owned) {
  {
    std::lock_guard lk(mu_);
    if (!open_ || closed_) return Put::kClosed;
    if (q_.size() >= bound_) return Put::kFull;
    if (owned) {
      q_.emplace_back(std::move(*owned));
    } else if (!spare_.empty()) {
      q_.emplace_back(std::move(spare_.back()));
      spare_.pop_back();
      q_.back()->assign(p.begin(), p.end());
    } else {
      Packet c;
      c.reserve(std::max(p.size(), mtu_));
      c.assign(p.begin(), p.end());
      q_.emplace_back(std::move(c));
    }
    queued_ = q_.size();
    // Only a sleeping Run is notified, and clearing idle_ here spares later pushes a second
    // wake-up for the same sleep.
    if (!idle_) return Put::kQueued;
    idle_ = false;
  }
  cv_.notify_one();
  return Put::kQueued;
}

AdapterWriter::Put AdapterWriter::Hold(std::span<const uint8_t> p) {
  std::lock_guard h(heldMu_);
  if (!accepting_) return Put::kClosed;
  // queued_ is read without mu_, so the bound is approximate while other threads push.
  if (queued_.load(std::memory_order_relaxed) + held_.size() >= bound_) return Put::kFull;
  Packet c;
  if (!heldSpare_.empty()) {
    c = std::move(heldSpare_.back());
    heldSpare_.pop_back();
  } else {
    c.reserve(std::max(p.size(), mtu_));
  }
  c.assign(p.begin(), p.end());
  held_.push_back(std::move(c));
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
  {
    std::lock_guard lk(mu_);
    // After a Close the held packets are dropped by the clear below.
    if (open_ && !closed_)
      for (auto& p : held_) q_.emplace_back(std::move(p));
    held_.clear();
    queued_ = q_.size();
    while (heldSpare_.size() < kHoldMax && !spare_.empty()) {
      heldSpare_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
    wake = idle_ && !q_.empty();
    if (wake) idle_ = false;
  }
  if (wake) cv_.notify_one();
}

void AdapterWriter::Close() {
  accepting_ = false;
  {
    std::lock_guard lk(mu_);
    // The empty entry marks the end behind the last packet, and Run returns kMarker there. With a
    // full queue it is left out, and Run drains the queue and returns kClosed.
    if (open_ && !closed_ && q_.size() < bound_) q_.push_back(std::nullopt);
    closed_ = true;
  }
  cv_.notify_all();
}

// The emptied buffers go back for reuse, so that copies made on the
// producers' threads are not freed on this one.
AdapterWriter::End AdapterWriter::Run(const BatchFn& write, const std::function<bool()>& stop,
                                      const ErrorFn& onError) {
  std::deque<std::optional<Packet>> batch;
  std::vector<std::span<const uint8_t>> spans;
  while (!stop()) {
    {
      std::unique_lock lk(mu_);
      // Only buffers of one to two MTUs are kept: with an MTU of 1500, capacities from 1500 to
      // 3000.
      for (auto& p : batch)
        if (p && spare_.size() < kSpares && p->capacity() >= mtu_ && p->capacity() <= 2 * mtu_)
          spare_.push_back(std::move(*p));
      batch.clear();
      if (q_.empty() && !closed_) {
        idle_ = true;
        cv_.wait(lk, [this] { return !q_.empty() || closed_; });
        idle_ = false;
      }
      if (q_.empty()) return End::kClosed;
      batch.swap(q_);
      queued_ = 0;
    }
    spans.clear();
    bool marker = false;
    for (auto& p : batch) {
      if (!p) {
        marker = true;
        break;
      }
      spans.emplace_back(*p);
    }
    if (!spans.empty()) write(spans, onError);
    if (marker) return End::kMarker;
  }
  return End::kStopped;
}

}  // namespace tun
