// The handler's UDP side: flows relayed through the proxy's UDP association
// or a direct socket, DNS answered by the mode itself, QUIC refused.
#include "cmd/socks5tun/handler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "cmd/socks5tun/handler_internal.h"
#include "pkg/elog/elog.h"
#include "base/settings.h"
#include "pkg/geoip/geoip.h"

namespace socks5tun {

// Either socks or fd is set: dialUDP fills the first, dialDirectUDP the second, and the users
// branch on socks. udpRemote_, the reader thread and a ReceiveTo under way share the element, so
// the descriptor's number cannot be reused while one of them still works with it.
struct handler::udpElement {
  std::string remoteAddr;  // the relay, or the flow's first target for a direct socket
  std::shared_ptr<socksUDPConn> socks;
  base::UniqueFd fd;  // direct socket
  std::atomic<bool> closed{false};
  void Close() {
    // The reader, a failed write and CloseAllUDP may all get here; the first does the work. The
    // flag is set before the shutdown, so a reader woken by it already sees closed.
    if (closed.exchange(true)) return;
    if (socks) socks->Close();
    if (fd) ::shutdown(fd.get(), SHUT_RDWR);  // wakes the reader; the descriptor goes with the element
  }
};

// Counts a flow once, however often it is tracked. The key is a bare pointer, valid as long as the
// flow lives: the DNS timer's lambda and the reader thread hold the flow for that. The kind is
// kept so that Close lowers the same counters that were raised here.
void handler::trackUDP(const std::shared_ptr<netstack::UdpFlow>& flow, const std::string& kind) {
  std::lock_guard l(udpMu_);
  if (udpTracked_.count(flow.get())) return;
  udpTracked_[flow.get()] = {kind};
  activeUDP_++;
  udpOpened_++;
  if (kind == "quic") activeQUIC_++;
}

// May be called repeatedly for one flow: the counters move only if the entry is still in
// udpTracked_. A DNS flow has no entry in udpRemote_, so el stays null for it.
void handler::Close(const std::shared_ptr<netstack::UdpFlow>& flow) {
  flow->Close();
  std::shared_ptr<udpElement> el;
  {
    std::lock_guard l(udpMu_);
    auto it = udpTracked_.find(flow.get());
    if (it != udpTracked_.end()) {
      if (it->second.kind == "quic") activeQUIC_--;
      udpTracked_.erase(it);
      activeUDP_--;
      udpClosed_++;
    }
    auto e = udpRemote_.find(flow.get());
    if (e != udpRemote_.end()) {
      el = e->second;
      udpRemote_.erase(e);
    }
  }
  // Closed after udpMu_ is released, so the lock is not held across socket calls; el keeps the
  // element alive though the map has dropped it.
  if (el) el->Close();
}

// Closes the remote ends and leaves the maps and counters alone. Each reader then wakes with an
// error and calls Close(flow), which does the bookkeeping. DNS flows have no remote end and are
// not in the returned count.
size_t handler::CloseAllUDP() {
  std::vector<std::shared_ptr<udpElement>> all;
  {
    std::lock_guard l(udpMu_);
    for (auto& [f, el] : udpRemote_) all.push_back(el);
  }
  for (auto& el : all) el->Close();
  return all.size();
}

// Port 53 gets no socket at all, port 443 is refused, and anything else gets a remote end and a
// reader thread. The flow enters the maps only after its dial has succeeded, so a failed dial has
// nothing to undo there.
errs::Error handler::Connect(std::shared_ptr<netstack::UdpFlow> flow, Endpoint target) {
  if (target.port == 0 && target.ip == IPv4{0, 0, 0, 0}) return errs::Error("udp target is unavailable");
  std::string t = target.String();
  auto [lip, idx] = physicalInterface();
  if (target.port == 53) {
    // The log names where the query would be forwarded; every datagram of
    // the flow is answered by ReceiveTo.
    Endpoint fwd = target;
    // The colon is part of the match, so an address that merely begins with the same digits is not
    // taken for the capture address.
    if (t.rfind(std::string(kCaptureDNS) + ":", 0) == 0) {
      if (auto up = ParseIPv4(DNSUpstream())) fwd.ip = *up, fwd.port = 53;
    }
    std::string route = routeForTarget(fwd);
    elog::Debugf(
        "socks5 dns relay trace=%s target=%s upstream=%s route=%s protocol=%s proxy=%s localIP=%v ifindex=%d",
        p_.traceID, t, fwd.String(), route, route == "proxy" ? "tcp" : "udp", p_.proxyAddr, LocalIPText(lip),
        idx);
    trackUDP(flow, "dns");
    // No reader thread exists whose timeout would end a DNS flow, so a timer does it, counted from
    // Connect and not renewed by later queries. The handler is held weakly, so a pending timer
    // does not keep it alive.
    std::weak_ptr<handler> weak = weak_from_this();
    dnsWork_->After(p_.options.dnsFlowLife, [weak, flow] {
      if (auto self = weak.lock()) self->Close(flow);
    });
    return {};
  }
  if (target.port == 443) {
    errs::Error err("udp/443 disabled to force browser tcp fallback");
    elog::Debug("socks5 udp/443 reject target=", t, " proxy=", p_.proxyAddr, " err=", err);
    quicFlows_++;
    // The flow was never tracked, so it is closed directly and the active counters stay as they
    // are.
    flow->Close();
    return err;
  }
  std::string route = routeForTarget(target);
  elog::Debugf("socks5 udp associate target=%s route=%s proxy=%s localIP=%v ifindex=%d", t, route,
               p_.proxyAddr, LocalIPText(lip), idx);
  auto el = dialUDPByRoute(t, target, route);
  if (!el) {
    udpDialErrors_++;
    {
      static elog::Rare rare(elog::kError);
      rare.Write(elog::Text("socks5 udp associate fail trace=", p_.traceID, " target=", t, " route=", route,
                            " proxy=", p_.proxyAddr, " err=", el.error()));
    }
    return el.error();
  }
  elog::Debugf("socks5 udp associate ok target=%s route=%s proxy=%s relay=%s", t, route, p_.proxyAddr,
               (*el)->remoteAddr);
  trackUDP(flow, "udp");
  std::shared_ptr<udpElement> old;
  {
    std::lock_guard l(udpMu_);
    // For a new flow this creates an empty slot and old is null. If the flow already had a remote
    // end, that one is replaced under the lock and closed after it.
    auto& slot = udpRemote_[flow.get()];
    old = slot;
    slot = *el;
  }
  if (old) old->Close();
  // The reader holds the handler strongly, because it uses its options and maps until the loop
  // ends.
  auto self = shared_from_this();
  auto elem = *el;
  if (!netstack::SpawnSmall([self, flow, elem, t] { self->fetchUDPInput(flow, elem, t); })) {
    // Without a reader nothing would ever time this flow out, so the tracking and the remote end
    // registered above are taken back at once.
    Close(flow);
    return errs::Error("udp relay " + t + ": no thread for its replies");
  }
  return {};
}

// Takes one datagram from the host. DNS is handed to the workers and answered later; other traffic
// is sent on through the remote end that Connect registered.
errs::Error handler::ReceiveTo(std::shared_ptr<netstack::UdpFlow> flow, std::span<const uint8_t> data,
                               Endpoint target) {
  if (target.port == 53) {
    dnsQueries_++;
    std::weak_ptr<handler> weak = weak_from_this();
    // Copied, because data is a view for the length of this call while the worker runs after it.
    // Both callbacks share the one copy.
    auto query = std::make_shared<std::vector<uint8_t>>(data.begin(), data.end());
    bool queued = dnsWork_->Post(
        [weak, flow, query, target] {
          if (auto self = weak.lock()) self->resolveDNS(flow, *query, target);
        },
        // Waited past what the asker waits: told at once, the queue moves on.
        [flow, query, target] {
          if (auto reply = serverFailure(*query)) (void)flow->WriteFrom(*reply, target);
        });
    if (!queued) {
      // Every worker is busy and the queue is full (a flood, or a proxy
      // that does not answer): the host hears at once that it may retry.
      dnsRefused_++;
      static elog::Rare rare(elog::kWarn);
      rare.Write(elog::Text("socks5 dns busy, answered SERVFAIL trace=", p_.traceID,
                            " target=", target.String(), " queued=", p_.options.dnsQueue));
      if (auto reply = serverFailure(data)) (void)flow->WriteFrom(*reply, target);
    }
    // A refused query is no error to the caller either: the flow stays open, so a retry can use
    // it.
    return {};
  }
  if (target.port == 443) {
    quicPackets_++;
    Close(flow);
    return errs::Error("udp/443 disabled to force browser tcp fallback");
  }
  std::shared_ptr<udpElement> el;
  {
    // Copying the pointer under the lock lets the send run without it, even if Close removes the
    // entry meanwhile.
    std::lock_guard l(udpMu_);
    auto it = udpRemote_.find(flow.get());
    if (it != udpRemote_.end()) el = it->second;
  }
  if (!el)
    return errs::Error("udp proxy connection " + flow->LocalAddr().String() + "->" + target.String() +
                       " does not exist");
  // Each datagram goes to its own destination, as on the direct path.
  errs::Error err;
  if (el->socks) {
    auto dest = ParseAddr(target.String());
    auto r = el->socks->WriteTo(data.data(), data.size(), dest ? *dest : SocksAddr{});
    if (!r) err = r.error();
  } else {
    // SockOf returns a sockaddr_storage, so the IPv4 length is passed explicitly. MSG_DONTWAIT
    // keeps a full socket buffer from blocking the calling thread.
    auto sa = SockOf(target.ip, target.port);
    if (::sendto(el->fd.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&sa), sizeof(sockaddr_in)) < 0)
      err = SysErr("write", errno);
  }
  if (err) {
    // A failed write ends the flow in both directions: closing the element also wakes its reader.
    Close(flow);
    return errs::Error("write udp remote: " + err.Text());
  }
  return {};
}

// The flow's reader thread: remote datagrams go back to the host until a timeout, an error or a
// close, and then the flow is closed from here. On the direct path the timeout restarts with each
// wait for a reply; datagrams going up do not extend it.
void handler::fetchUDPInput(std::shared_ptr<netstack::UdpFlow> flow, std::shared_ptr<udpElement> el,
                            std::string target) {
  // Larger than the biggest UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buf(65536);
  uint64_t packets = 0, bytes = 0;
  errs::Error err;
  for (;;) {
    size_t n = 0;
    Endpoint from;
    if (el->socks) {
      auto d = el->socks->ReadFrom(buf.data(), buf.size(), p_.options.udpTimeout);
      if (!d) {
        err = d.error();
        break;
      }
      // Replies carry their real source; a source the flow cannot speak
      // for (a name, IPv6) is dropped.
      if (d->from.size() != 7 || d->from[0] != 1) continue;
      std::memcpy(from.ip.data(), d->from.data() + 1, 4);
      from.port = uint16_t((d->from[5] << 8) | d->from[6]);
      n = d->n;
    } else {
      pollfd p{el->fd.get(), POLLIN, 0};
      int r = ::poll(&p, 1, int(p_.options.udpTimeout.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        err = errs::Error("read udp: i/o timeout", errs::kTimeout);
        break;
      }
      if (el->closed) {
        err = errs::Error("use of closed network connection", errs::kClosed);
        break;
      }
      sockaddr_in src{};
      socklen_t sl = sizeof src;
      // Poll can report a datagram that is then discarded, for instance for a bad checksum.
      // MSG_DONTWAIT turns that into EAGAIN and another poll, where a blocking read could sit past
      // the timeout.
      ssize_t got = ::recvfrom(el->fd.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&src), &sl);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        err = SysErr("read udp", errno);
        break;
      }
      // On a socket that was shut down recvfrom returns 0, just as it does for an empty datagram.
      // The flag tells them apart: closed ends the loop, while a genuine empty datagram is passed
      // on.
      if (el->closed) {
        err = errs::Error("use of closed network connection", errs::kClosed);
        break;
      }
      std::memcpy(from.ip.data(), &src.sin_addr, 4);
      from.port = ntohs(src.sin_port);
      n = size_t(got);
    }
    if (auto e = flow->WriteFrom(std::span<const uint8_t>(buf.data(), n), from)) {
      err = e;
      break;
    }
    packets++;
    bytes += n;
  }
  // Unregisters the flow and closes its remote end whatever ended the loop; after a close from
  // elsewhere it finds nothing left to count.
  Close(flow);
  if (!isExpectedNetworkClose(err)) {
    static elog::Rare rare(elog::kWarn);
    rare.Write(elog::TextF("socks5 udp relay down abnormal target=%s packets=%d bytes=%d err=%v", target,
                           packets, bytes, err.Text()));
  }
}

// Any route other than "direct" goes through the proxy.
errs::Result<std::shared_ptr<handler::udpElement>> handler::dialUDPByRoute(const std::string& target,
                                                                           const Endpoint& t,
                                                                           const std::string& route) {
  if (route == "direct") return dialDirectUDP(t);
  return dialUDP(target);
}

namespace {
// Gives a datagram socket that the caller must close. With no physical address known it stays
// unbound, and the system picks address and port at the first send.
errs::Result<int> listenPacketOnInterface(const std::optional<IPv4>& lip) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return SysErr("listen udp", errno);
  if (lip) {
    if (auto e = BindPhysical(fd.get(), *lip, true)) return errs::Error("listen udp: " + e.Text());
  }
  return fd.release();
}
}  // namespace

// The socket is never connected, so one serves all the destinations the flow sends to, and replies
// may come from any of them. The target is kept only as text.
errs::Result<std::shared_ptr<handler::udpElement>> handler::dialDirectUDP(const Endpoint& t) {
  auto fd = listenPacketOnInterface(physicalInterface().first);
  if (!fd) return fd.error();
  auto el = std::make_shared<udpElement>();
  el->fd.reset(*fd);
  el->remoteAddr = t.String();
  return el;
}

// Opens the control connection and a local UDP socket, then asks the proxy for an association.
// Both descriptors sit in UniqueFd until socksUDPConn takes them over, so each early return closes
// what was opened. The target is parsed before the handshake, so a bad one costs the proxy no
// association.
errs::Result<std::shared_ptr<handler::udpElement>> handler::dialUDP(const std::string& target) {
  auto dialed = dialProxyTCP();
  if (!dialed) return errs::Error("connect socks5 proxy " + p_.proxyAddr + ": " + dialed.error().Text());
  base::UniqueFd ctl(*dialed);
  tcpKeepAlive(ctl.get());
  auto listened = listenPacketOnInterface(physicalInterface().first);
  if (!listened) return listened.error();
  base::UniqueFd udp(*listened);
  auto addr = ParseAddr(target);
  if (!addr) return errs::Error("parse socks5 udp target address: " + target);
  SocksAddr any = {1, 0, 0, 0, 0, 0, 0};
  auto bound = clientHandshakeFd(ctl.get(), any, kCmdUDPAssociate, p_.user, p_.pass, negotiations_,
                                 p_.options.handshake, p_.options.handshakeLimit);
  if (!bound) return bound.error();
  auto relay = RelayAddress(*bound, proxySock_);
  if (!relay) return relay.error();
  auto el = std::make_shared<udpElement>();
  el->socks = std::make_shared<socksUDPConn>(udp.release(), ctl.release(), *addr, *relay);
  el->remoteAddr = AddrString(AddrFromSockaddr(*relay));
  // The association lives as long as its control connection: when the
  // proxy ends it, the flow ends too.
  auto conn = el->socks;
  {
    std::lock_guard lk(watchMu_);
    // The list holds weak references; dropping the expired ones at each new association keeps it
    // from growing with every flow ever opened.
    std::erase_if(watched_, [](const auto& w) { return w.expired(); });
    watched_.push_back(conn);
  }
  // Blocks on the control connection and discards whatever arrives; end of stream or an error
  // other than EINTR ends the loop. Capturing conn keeps the descriptor valid during recv.
  watchers_.Go([conn] {
    uint8_t b[512];
    for (;;) {
      ssize_t n = ::recv(conn->ControlFd(), b, sizeof b, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    conn->Close();
  });
  return el;
}

// Runs on a DNS worker, started from ReceiveTo, and may take as long as the exchange does. The
// query is its own copy.
void handler::resolveDNS(std::shared_ptr<netstack::UdpFlow> flow, std::vector<uint8_t> query, Endpoint addr) {
  auto r = exchangeDNS(query, addr);
  std::string t = addr.String();
  if (r.err) {
    {
      static elog::Rare rare(elog::kError);
      rare.Write(elog::Text("socks5 dns resolve fail trace=", p_.traceID, " target=", t, " route=", r.route,
                            " protocol=", r.protocol, " proxy=", p_.proxyAddr, " err=", r.err));
    }
    return;
  }
  // The reply is sent as coming from addr, the server the host asked, whichever upstream gave the
  // answer; a resolver ignores replies from another address.
  auto e = flow->WriteFrom(r.answer, addr);
  if (!e) {
    elog::Debugf("socks5 dns resolved target=%s route=%s protocol=%s queryBytes=%d responseBytes=%d", t,
                 r.route, r.protocol, query.size(), r.answer.size());
  } else if (isExpectedNetworkClose(e)) {
    elog::Debug("socks5 dns writeback closed trace=", p_.traceID, " target=", t, " route=", r.route,
                " protocol=", r.protocol, " err=", e);
  } else {
    {
      static elog::Rare rare(elog::kWarn);
      rare.Write(elog::Text("socks5 dns writeback fail trace=", p_.traceID, " target=", t, " route=", r.route,
                            " protocol=", r.protocol, " err=", e));
    }
  }
}

}  // namespace socks5tun
