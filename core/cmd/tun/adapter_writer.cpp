#include "cmd/tun/adapter_writer.h"

#include <algorithm>

namespace tun {

void AdapterWriter::Open() {
  std::lock_guard lk(mu_);
  q_.clear();
  open_ = true;
  closed_ = false;
}

AdapterWriter::Put AdapterWriter::push(std::span<const uint8_t> p, Packet* owned, bool wake) {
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
    if (!idle_ || (!wake && q_.size() < kHoldMax)) return Put::kQueued;
    idle_ = false;
  }
  cv_.notify_one();
  return Put::kQueued;
}

void AdapterWriter::Kick() {
  {
    std::lock_guard lk(mu_);
    if (!idle_ || q_.empty()) return;
    idle_ = false;
  }
  cv_.notify_one();
}

void AdapterWriter::Close() {
  {
    std::lock_guard lk(mu_);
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
