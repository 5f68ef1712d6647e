// The public face of the stack: handler registration, packet input and
// counts. The loop, the TCP connections and the UDP flows behind it live
// in netstack_loop, netstack_tcp and netstack_udp.
#include "lwip/netstack.h"

#include <pthread.h>

#include <array>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include "lwip/netstack_loop.h"
#include "pkg/elog/elog.h"
#include "pkg/ipv4/ipv4.h"
#include "pkg/lifecycle/panic_handler.h"

namespace netstack {

std::string Endpoint::IPString() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::string Endpoint::String() const { return IPString() + ":" + std::to_string(port); }

uint16_t Checksum(std::span<const uint8_t> data, uint32_t initial) { return ipv4::Checksum(data, initial); }

namespace {

// The owner of the SpawnSmall threads: it counts them, holds them to the
// bound, and lets a stop wait for them. Never destroyed: a thread may end
// after the statics are gone.
struct SmallThreads {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Threads counted but not yet finished. It goes up before a thread is created and down only once
  // its function object is destroyed, so zero means nothing a handler captured is still in use.
  size_t running = 0;
  size_t max = kMaxSmallThreads;
  uint64_t refused = 0;

  void Done() {
    std::lock_guard lk(mu);
    if (--running == 0) cv.notify_all();
  }
};

SmallThreads& Small() {
  static auto* s = new SmallThreads;
  return *s;
}

}  // namespace

// The local running doubles as the verdict: it stays above zero only on a refusal, because the
// bound is never 0 (SetMaxSmallThreads turns 0 into the default). With max 4 and 4 running it is 4
// and the call is refused; with 3 running it is reset to 0 and the start goes ahead.
bool SpawnSmall(std::function<void()> fn) {
  auto& s = Small();
  size_t running;
  {
    std::lock_guard lk(s.mu);
    running = s.running;
    if (s.running >= s.max) {
      s.refused++;
    } else {
      // The place is taken under the same lock as the check, so two callers cannot both get the
      // last one, and a waiter cannot see zero while this thread is still being created.
      s.running++;
      running = 0;
    }
  }
  if (running > 0) {
    static elog::Rare rare(elog::kWarn);
    rare.WriteCounted(elog::Text("netstack: ", running, " handler threads run already, refused one more"));
    return false;
  }
  // pthread_create passes a single pointer, so the function moves to the heap. The new thread owns
  // it once creation succeeds; otherwise it is deleted below.
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  // Counted above instead of joined: the count is what a stop waits on.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* arg) -> void* {
        {
          // The inner scope destroys the function and its captures before Done lowers the count.
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
          utils::RunGuarded(*f);
        }
        Small().Done();
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  // No thread exists to do it, so the function and the place counted for it are given back here.
  if (rc != 0) {
    delete heap;
    s.Done();
    static elog::Rare rare(elog::kWarn);
    rare.WriteCounted(elog::Text("netstack: no handler thread: ", std::strerror(rc)));
    return false;
  }
  return true;
}

// Running threads are left alone: with 10 running and n = 4, new ones are refused until fewer than
// 4 remain.
void SetMaxSmallThreads(size_t n) {
  std::lock_guard lk(Small().mu);
  Small().max = n ? n : kMaxSmallThreads;
}

// Input buffers are PBUF_RAM pbufs: with MEM_LIBC_MALLOC their allocation
// and release are malloc/free, safe on any thread.
InBuf::InBuf(size_t capacity) {
  // A pbuf length has 16 bits: 65536 would be cast to 0, so such a size leaves the buffer empty,
  // as does a failed allocation.
  if (capacity > 0 && capacity <= 0xffff) p_ = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(capacity), PBUF_RAM);
}
InBuf::~InBuf() {
  if (p_) pbuf_free(static_cast<pbuf*>(p_));
}
InBuf& InBuf::operator=(InBuf&& o) noexcept {
  if (this != &o) {
    if (p_) pbuf_free(static_cast<pbuf*>(p_));
    p_ = o.p_;
    o.p_ = nullptr;
  }
  return *this;
}
uint8_t* InBuf::data() { return p_ ? static_cast<uint8_t*>(static_cast<pbuf*>(p_)->payload) : nullptr; }
size_t InBuf::capacity() const { return p_ ? static_cast<pbuf*>(p_)->len : 0; }

using detail::gRxHeld;
using detail::Loop;

void RegisterTcpHandler(TcpHandler h) {
  auto* loop = Loop::Instance();
  std::lock_guard lk(loop->regMu);
  loop->tcpHandler = h ? std::make_shared<TcpHandler>(std::move(h)) : nullptr;
}

void RegisterUdpHandler(std::shared_ptr<UdpHandler> h) {
  auto* loop = Loop::Instance();
  std::lock_guard lk(loop->regMu);
  loop->udpHandler = std::move(h);
}

void RegisterOutputFn(OutputFn fn, std::function<void()> flush) {
  auto* loop = Loop::Instance();
  {
    std::lock_guard lk(loop->regMu);
    // This has to test fn before the next line moves it away. A flush without an output function
    // is dropped.
    loop->flush = fn && flush ? std::make_shared<std::function<void()>>(std::move(flush)) : nullptr;
    loop->output = fn ? std::make_shared<OutputFn>(std::move(fn)) : nullptr;
    loop->hold = nullptr;
  }
  loop->outputGen++;  // whoever runs the stack next picks it up
}

void RegisterHoldFn(HoldFn fn) {
  auto* loop = Loop::Instance();
  {
    std::lock_guard lk(loop->regMu);
    loop->hold = fn ? std::make_shared<HoldFn>(std::move(fn)) : nullptr;
  }
  loop->outputGen++;
}

void ReleaseOutput(std::span<void* const> refs) { Loop::Instance()->Release(refs); }

void RetryOutput() { Loop::Instance()->QueueRetry(); }

std::shared_ptr<Stack> Stack::New() {
  Loop::Instance();
  return std::make_shared<Stack>();
}

errs::Result<size_t> Stack::Write(std::span<const uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return errs::Error("not an IPv4 packet");
  // Checked ahead of the allocation, which would otherwise fail for this size and be reported as
  // out of memory.
  if (packet.size() > 0xffff) return errs::Error("packet too large");
  InBuf b(packet.size());
  if (!b) return errs::Error("out of memory");
  std::memcpy(b.data(), packet.data(), packet.size());
  return Input(std::move(b), packet.size());
}

errs::Result<size_t> Stack::Input(InBuf buf, size_t len) {
  if (!buf) return errs::Error("no buffer");
  if (len < 20 || len > buf.capacity() || (buf.data()[0] >> 4) != 4) return errs::Error("not an IPv4 packet");
  auto* p = static_cast<pbuf*>(buf.p_);
  // Ownership ends before the push, since the loop may free the packet before PushInput returns.
  // On the error returns above, buf's destructor frees it.
  buf.p_ = nullptr;
  // Cuts the unused tail, so that the packet's length is what was read and not the buffer's
  // capacity.
  pbuf_realloc(p, static_cast<u16_t>(len));
  Loop::Instance()->PushInput(p);
  return len;
}

// Goes in groups of up to 64, so 150 good packets are pushed as 64, 64 and 22. Entries past the
// shorter span are not touched.
size_t Stack::InputBatch(std::span<InBuf> bufs, std::span<const size_t> lens) {
  std::array<pbuf*, 64> ps{};
  size_t fed = 0;
  for (size_t at = 0; at < bufs.size() && at < lens.size();) {
    size_t n = 0;
    for (; at < bufs.size() && at < lens.size() && n < ps.size(); at++) {
      InBuf& b = bufs[at];
      size_t len = lens[at];
      if (!b || len < 20 || len > b.capacity() || (b.data()[0] >> 4) != 4) {
        // Assigning an empty buffer frees the rejected one.
        b = InBuf();
        continue;
      }
      auto* p = static_cast<pbuf*>(b.p_);
      b.p_ = nullptr;
      pbuf_realloc(p, static_cast<u16_t>(len));
      ps[n++] = p;
    }
    Loop::Instance()->PushInputs(std::span<pbuf* const>(ps.data(), n));
    fed += n;
  }
  return fed;
}

void Stack::CloseAll() {
  auto* loop = Loop::Instance();
  // Only queued: connections and flows may still be open when this returns.
  loop->Post([loop] { loop->CloseAllNow(); });
}

size_t Stack::TcpCount() const { return Loop::Instance()->tcpCount.load(); }

size_t Stack::HeldBytes() const {
  int64_t n = gRxHeld.load();
  // A negative reading would turn into a huge size_t, so it counts as 0.
  return n > 0 ? static_cast<size_t>(n) : 0;
}

uint64_t Stack::UdpRefused() const { return Loop::Instance()->udpRefused.load(); }

size_t Stack::SmallThreads() const {
  std::lock_guard lk(Small().mu);
  return Small().running;
}

uint64_t Stack::SmallRefused() const {
  std::lock_guard lk(Small().mu);
  return Small().refused;
}

// Returns true at once when none run. It does not keep new threads from starting, and called from
// a SpawnSmall thread it would count its own caller and run into the limit.
bool Stack::WaitSmallThreads(std::chrono::milliseconds limit) const {
  auto& s = Small();
  std::unique_lock lk(s.mu);
  return s.cv.wait_for(lk, limit, [&] { return s.running == 0; });
}

size_t Stack::UdpCount() const {
  auto* loop = Loop::Instance();
  std::lock_guard lk(loop->flowMu);
  return loop->flows.size();
}

}  // namespace netstack
