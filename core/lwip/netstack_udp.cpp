/*
 * Turns raw IPv4 UDP packets from the stack into flows keyed by their source endpoint, and builds
 * the packets that carry replies back. A new flow queues its datagrams while a separate thread
 * connects the handler, then replays them in order and passes later ones straight through. The
 * flow map is guarded by the loop's flowMu, each flow's queue by its own mu_.
 */
#include "lwip/netstack_udp.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "pkg/ipv4/ipv4.h"

namespace netstack::detail {

// Packs the four address bytes above the 16-bit port, so two endpoints share a key only if both
// parts match.
uint64_t FlowKey(const Endpoint& e) {
  uint32_t ip;
  std::memcpy(&ip, e.ip.data(), 4);
  return (uint64_t(ip) << 16) | e.port;
}

errs::Error UdpFlowImpl::WriteFrom(std::span<const uint8_t> data, const Endpoint& src) {
  auto e = writeFrom(data, src);
  Loop::Instance()->FlushOutput();
  return e;
}

errs::Error UdpFlowImpl::writeFrom(std::span<const uint8_t> data, const Endpoint& src) {
  if (closed_) return kClosedErr;
  // 65535, the largest IPv4 packet, less 20 bytes of IP header and 8 of UDP header.
  if (data.size() > 65507) return errs::Error("datagram too large");
  auto out = Loop::Instance()->Output();
  if (!out) return errs::Error("no output function");
  static std::atomic<uint16_t> ident{1};
  uint16_t id = ident++;
  if (data.size() + 28 <= kMtu) {
    auto pkt = ipv4::BuildUdp(src.ip, src.port, local_.ip, local_.port, data, id);
    if ((*out)(pkt) <= 0) return errs::Error("packet lost on output");
    return {};
  }
  // UDP header + payload, then cut into fragments.
  std::vector<uint8_t> udp(8 + data.size());
  if (!data.empty()) std::memcpy(udp.data() + 8, data.data(), data.size());
  ipv4::WriteUdpHeader(udp.data(), src.ip, src.port, local_.ip, local_.port,
                       std::span<const uint8_t>(udp).subspan(8));
  // Fragment offsets count 8-byte units, so each piece but the last must be a multiple of 8: an
  // MTU of 1400 would give 1380, cut to 1376.
  const size_t maxFrag = (kMtu - 20) & ~size_t{7};
  std::vector<uint8_t> pkt;
  for (size_t off = 0; off < udp.size(); off += maxFrag) {
    size_t n = std::min(maxFrag, udp.size() - off);
    bool more = off + n < udp.size();
    pkt.resize(20 + n);
    // Every fragment carries the same id, by which the receiver joins them; 0x2000 is the
    // more-fragments flag, and a byte offset of 1376 is written as 172.
    ipv4::WriteHeader(pkt.data(), ipv4::Header{src.ip, local_.ip, ipv4::kUDP, 64, id,
                                               static_cast<uint16_t>((off / 8) | (more ? 0x2000 : 0)),
                                               static_cast<uint16_t>(pkt.size())});
    std::memcpy(pkt.data() + 20, udp.data() + off, n);
    if ((*out)(pkt) <= 0) return errs::Error("packet lost on output");
  }
  return {};
}

void UdpFlowImpl::Close() {
  if (closed_.exchange(true)) return;
  auto* loop = Loop::Instance();
  std::lock_guard lk(loop->flowMu);
  auto it = loop->flows.find(FlowKey(local_));
  // The identity check keeps a flow from removing another one stored under the same key.
  if (it != loop->flows.end() && it->second.get() == this) loop->flows.erase(it);
}

void UdpFlowImpl::Deliver(std::span<const uint8_t> data, const Endpoint& target) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  if (connecting_) {
    if (pending_.size() < kUdpPending)
      pending_.push_back({std::vector<uint8_t>(data.begin(), data.end()), target});
    return;
  }
  handler_->ReceiveTo(shared_from_this(), data, target);
}

void UdpFlowImpl::Start(Endpoint target) {
  auto self = shared_from_this();
  // Past the bound of handler threads (logged there) the flow ends with what
  // it queued; the next datagram of its source tries again.
  bool started = SpawnSmall([self, target] {
    errs::Error e = self->handler_->Connect(self, target);
    if (e) {
      self->Close();
      return;
    }
    // Held through the replay, so a datagram arriving meanwhile waits in Deliver and cannot
    // overtake the queued ones.
    std::lock_guard lk(self->mu_);
    for (auto& [d, t] : self->pending_) {
      if (self->closed_) break;
      self->handler_->ReceiveTo(self, d, t);
    }
    self->pending_.clear();
    self->connecting_ = false;
  });
  if (!started) Close();
}

u8_t Loop::UdpRecv(void* arg, struct raw_pcb*, struct pbuf* p, const ip_addr_t*) {
  auto* loop = static_cast<Loop*>(arg);
  thread_local std::vector<uint8_t> buf;
  buf.resize(p->tot_len);
  pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
  // The packet is freed here, so every path below must return 1, which tells lwIP it was consumed.
  pbuf_free(p);
  auto v = ipv4::View::Of(buf);
  if (!v || buf.size() < v->ihl + 8) return 1;
  size_t ihl = v->ihl;
  size_t ulen = ipv4::Be16(buf.data() + ihl + 4);
  // The UDP length field bounds the payload, leaving out trailing bytes: with ihl 20 and ulen 12,
  // the data is 4 bytes at offset 28.
  if (ulen < 8 || ihl + ulen > buf.size()) return 1;
  Endpoint src, dst;
  src.ip = v->Src();
  dst.ip = v->Dst();
  src.port = v->SrcPort();
  dst.port = v->DstPort();
  std::span<const uint8_t> data(buf.data() + ihl + 8, ulen - 8);

  std::shared_ptr<UdpFlowImpl> flow;
  bool fresh = false;
  {
    std::lock_guard lk(loop->flowMu);
    auto it = loop->flows.find(FlowKey(src));
    if (it != loop->flows.end()) {
      flow = it->second;
    } else {
      std::shared_ptr<UdpHandler> h;
      {
        std::lock_guard rl(loop->regMu);
        h = loop->udpHandler;
      }
      if (!h) return 1;
      // Each new flow costs its handler a thread while it connects: the
      // host's datagrams (any source port will do) cannot make them
      // without end.
      if (loop->flows.size() >= kMaxUdpFlows) {
        loop->udpRefused++;
        return 1;
      }
      flow = std::make_shared<UdpFlowImpl>(src, h);
      loop->flows[FlowKey(src)] = flow;
      fresh = true;
    }
  }
  // Runs after flowMu is released, since the handler may call Close, which takes it. A fresh flow
  // queues this datagram before Start, so the replay includes it.
  flow->Deliver(data, dst);
  if (fresh) flow->Start(dst);
  return 1;
}

}  // namespace netstack::detail
