// The handler's TCP side: a connection from the stack relayed to its
// target, direct or through the proxy.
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

#include "cmd/socks5tun/handler_internal.h"
#include "pkg/elog/elog.h"
#include "base/settings.h"
#include "pkg/geoip/geoip.h"

namespace socks5tun {

namespace {}  // namespace

errs::Error handler::Handle(std::shared_ptr<netstack::TcpConn> conn, Endpoint target) {
  std::string t = target.String();
  if (t == p_.proxyAddr) {
    errs::Error err("socks5 proxy loop detected");
    {
      static elog::Rare rare(elog::kError);
      rare.Write(elog::Text("socks5 tcp dial reject trace=", p_.traceID, " target=", t,
                            " proxy=", p_.proxyAddr, " err=", err));
    }
    conn->Close();
    return err;
  }
  std::string route = routeForTarget(target);
  auto [lip, idx] = physicalInterface();
  elog::Debugf("socks5 tcp dial queued target=%s route=%s proxy=%s localIP=%v ifindex=%d", t, route,
               p_.proxyAddr, LocalIPText(lip), idx);
  auto remote = dialTCPByRoute(t, route);
  if (!remote) {
    tcpDialErrors_++;
    {
      static elog::Rare rare(elog::kError);
      rare.Write(elog::Text("socks5 tcp dial fail trace=", p_.traceID, " target=", t, " route=", route,
                            " proxy=", p_.proxyAddr, " err=", remote.error()));
    }
    return remote.error();
  }
  elog::Debugf("socks5 tcp dial ok target=%s route=%s proxy=%s local=%s", t, route, p_.proxyAddr,
               LocalAddrText(*remote));
  activeTCP_++;
  tcpOpened_++;
  relayTCP(std::move(conn), *remote, t);
  return {};
}

uint64_t TcpBytesSent(int fd);   // tcp_activity.cpp
uint64_t TcpBytesAcked(int fd);  // tcp_activity.cpp

namespace {
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}
}  // namespace

void handler::relayTCP(std::shared_ptr<netstack::TcpConn> local, int remote, const std::string& target) {
  uint64_t id = ++tcpConnSeq_;
  // Closing both ends, at most once. The stack may end both directions,
  // and so the relay, inside local->Close() on this very thread (no
  // call_once: a callback asking again would wait for itself), and the
  // relay's end closes the descriptor: a later shutdown must not reach
  // whatever socket took its number since.
  struct Closing {
    std::atomic<bool> asked{false};
    std::mutex fdMu;
    base::UniqueFd fd;  // under fdMu; reset at the relay's end
  };
  auto closing = std::make_shared<Closing>();
  closing->fd.reset(remote);
  // (Weak: the connection keeps these callbacks, and the table below
  // keeps it until the relay's end.)
  std::weak_ptr<netstack::TcpConn> weakLocal = local;
  auto closeBoth = [weakLocal, closing] {
    if (closing->asked.exchange(true)) return;
    if (auto l = weakLocal.lock()) l->Close();
    std::lock_guard g(closing->fdMu);
    if (closing->fd) ::shutdown(closing->fd.get(), SHUT_RDWR);
  };
  // The proxy negotiation's bytes are no request waiting for an answer.
  uint64_t negotiated = TcpBytesSent(remote);
  tcpRelayConn rc{target,
                  local,
                  remote,
                  SteadyClock::now(),
                  closeBoth,
                  std::make_shared<std::atomic<int64_t>>(SteadyNs()),
                  std::make_shared<std::atomic<uint64_t>>(negotiated),
                  std::make_shared<tcpRelayConn::UpProgress>()};
  rc.up->at = SteadyNs();
  {
    std::lock_guard l(tcpMu_);
    tcpConns_[id] = rc;
  }
  // Both directions run inside the stack, and so does the relay's end:
  // whichever direction ends last releases it, so an open relay costs no
  // thread (a thousand idle ones would cost a thousand stacks).
  struct Ends {
    std::mutex mu;
    bool up = false, down = false;
    std::atomic<uint64_t> downTotal{0};
  };
  auto ends = std::make_shared<Ends>();
  std::weak_ptr<handler> weak = weak_from_this();
  auto finish = [weak, id, closeBoth, closing] {
    closeBoth();
    if (auto self = weak.lock()) {
      {
        std::lock_guard l(self->tcpMu_);
        self->tcpConns_.erase(id);
      }
      self->activeTCP_--;
      self->tcpClosed_++;
    }
    std::lock_guard g(closing->fdMu);
    closing->fd.reset();
  };
  // The stack sends what the host sends straight to the socket, and reads
  // the socket as the host's acknowledgements make room.
  local->SinkTo(remote, [remote, target, ends, finish](bool eof) {
    // The stack does not count what it sent: -1.
    elog::Debugf("socks5 tcp relay up done target=%s bytes=%d err=%v", target, -1, eof ? "<nil>" : "closed");
    // A broken direction ends the other one too.
    ::shutdown(remote, eof ? SHUT_WR : SHUT_RDWR);
    bool last;
    {
      std::lock_guard l(ends->mu);
      ends->up = true;
      last = ends->down;
    }
    if (last) finish();
  });
  auto lastDown = rc.lastDown;
  auto sentAtDown = rc.sentAtDown;
  local->SourceFrom(
      remote,
      [remote, lastDown, sentAtDown, ends](size_t n) {
        // For the stall rules: when the last answer came, and how much had
        // gone up by then.
        lastDown->store(SteadyNs());
        sentAtDown->store(TcpBytesSent(remote));
        ends->downTotal += n;
      },
      [target, ends, closeBoth, finish](bool eof) {  // at the end of stream the stack sends FIN itself
        elog::Debugf("socks5 tcp relay down done target=%s bytes=%d err=%v", target, ends->downTotal.load(),
                     eof ? "<nil>" : "closed");
        bool last;
        {
          std::lock_guard l(ends->mu);
          ends->down = true;
          last = ends->up;
        }
        if (!eof) closeBoth();
        if (last) finish();
      });
}

size_t handler::CloseActiveTCP(const std::string& reason) {
  std::vector<tcpRelayConn> all;
  {
    std::lock_guard l(tcpMu_);
    for (auto& [id, c] : tcpConns_) all.push_back(c);
  }
  auto now = SteadyClock::now();
  for (auto& c : all) {
    c.closeBoth();
    {
      static elog::Rare rare(elog::kWarn);
      rare.Write(elog::Text("socks5 tcp relay force close trace=", p_.traceID, " reason=", reason,
                            " target=", c.target, " age=", DurationText(now - c.startedAt)));
    }
  }
  return all.size();
}

void handler::NoteTCPProgress() {
  int64_t now = SteadyNs();
  std::lock_guard l(tcpMu_);
  for (auto& [id, c] : tcpConns_) {
    uint64_t acked = TcpBytesAcked(c.remoteConn);
    if (acked != c.up->acked.exchange(acked)) c.up->at = now;
  }
}

size_t handler::CloseStalledTCP(const std::string& reason, Ms quiet) {
  NoteTCPProgress();
  std::vector<tcpRelayConn> stalled;
  int64_t now = SteadyNs();
  int64_t q = std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count();
  {
    std::lock_guard l(tcpMu_);
    for (auto& [id, c] : tcpConns_) {
      // Waiting for an answer: data went up after the last that came down,
      // nothing has come down for quiet, and the far end has taken nothing
      // more for quiet either (a bulk upload gets no answer until its end,
      // and is no stall while the far end takes it).
      if (TcpBytesSent(c.remoteConn) > c.sentAtDown->load() && now - c.lastDown->load() >= q &&
          now - c.up->at.load() >= q)
        stalled.push_back(c);
    }
  }
  auto t = SteadyClock::now();
  for (auto& c : stalled) {
    c.closeBoth();
    {
      static elog::Rare rare(elog::kWarn);
      rare.Write(elog::Text("socks5 tcp relay force close trace=", p_.traceID, " reason=", reason,
                            " target=", c.target, " age=", DurationText(t - c.startedAt)));
    }
  }
  return stalled.size();
}

errs::Result<int> handler::dialTCPByRoute(const std::string& target, const std::string& route) {
  if (route == "direct") return dialDirectTCP(target);
  return dialTCP(target);
}

errs::Result<int> handler::dialDirectTCP(const std::string& target) {
  auto lip = physicalInterface().first;
  auto fd = DialFrom(target, lip, true, p_.options.directConnect);
  if (!fd) return fd;
  tcpKeepAlive(*fd);
  return fd;
}

errs::Result<int> handler::dialTCP(const std::string& target) {
  auto fd = dialProxyTCP();
  if (!fd) return errs::Error("connect socks5 proxy " + p_.proxyAddr + ": " + fd.error().Text());
  base::UniqueFd sock(*fd);
  auto addr = ParseAddr(target);
  if (!addr) return errs::Error("parse socks5 target address: " + target);
  auto bound = clientHandshakeFd(sock.get(), *addr, kCmdConnect, p_.user, p_.pass, negotiations_,
                                 p_.options.handshake, p_.options.handshakeLimit);
  if (!bound) return bound.error();
  tcpKeepAlive(sock.get());
  return sock.release();
}

}  // namespace socks5tun
