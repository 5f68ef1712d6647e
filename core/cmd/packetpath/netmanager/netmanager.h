// Direct path of the own tunnel mode: the stack's TCP connections and UDP
// flows relayed over real sockets from the host's LAN address, and ICMP
// echo relayed through raw ICMP sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lwip/netstack.h"
#include "base/errs.h"
#include "pkg/lifecycle/wait_group.h"

namespace netmanager {

using netstack::Endpoint;
// The local address to use (port 0), or none: the host chooses.
using AddrFunc = std::function<std::optional<Endpoint>()>;

class tcpHandler : public std::enable_shared_from_this<tcpHandler> {
 public:
  tcpHandler(AddrFunc sendThrough, std::chrono::milliseconds timeout, std::chrono::milliseconds idleTTL);
  errs::Error Handle(std::shared_ptr<netstack::TcpConn> conn, Endpoint target);
  void forceCloseAll();
  size_t Active() const;

 private:
  struct Entry {
    std::shared_ptr<netstack::TcpConn> local;
    int remote = -1;
  };
  void Relay(uint64_t id, std::shared_ptr<netstack::TcpConn> local, int remote);
  AddrFunc sendThrough_;
  std::chrono::milliseconds timeout_, idleTTL_;
  mutable std::mutex mu_;
  std::map<uint64_t, Entry> activeConns_;
  uint64_t nextId_ = 1;
};

class udpHandler : public netstack::UdpHandler, public std::enable_shared_from_this<udpHandler> {
 public:
  udpHandler(AddrFunc sendThrough, std::chrono::milliseconds timeout, std::chrono::milliseconds idleTTL);
  errs::Error Connect(std::shared_ptr<netstack::UdpFlow> flow, Endpoint target) override;
  errs::Error ReceiveTo(std::shared_ptr<netstack::UdpFlow> flow, std::span<const uint8_t> data,
                        Endpoint target) override;
  void forceCloseAll();
  size_t Active() const;

 private:
  struct Entry {
    int fd = -1;
    std::shared_ptr<std::atomic<bool>> closed;
  };
  void ReceiveLoop(std::shared_ptr<netstack::UdpFlow> flow, int fd,
                   std::shared_ptr<std::atomic<bool>> closed);
  AddrFunc sendThrough_;
  std::chrono::milliseconds timeout_, idleTTL_;
  mutable std::mutex mu_;
  std::map<netstack::UdpFlow*, Entry> activeConns_;
};

class ConnManager {
 public:
  ConnManager(std::shared_ptr<tcpHandler> tcp, std::shared_ptr<udpHandler> udp);
  // Registers both handlers with the stack (replacing earlier ones).
  void Register();
  void ForceCloseAll();
  std::shared_ptr<tcpHandler> TCP() const { return tcpHandler_; }
  std::shared_ptr<udpHandler> UDP() const { return udpHandler_; }

 private:
  std::shared_ptr<tcpHandler> tcpHandler_;
  std::shared_ptr<udpHandler> udpHandler_;
};

std::shared_ptr<tcpHandler> NewTCPHandler(AddrFunc sendThrough, std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds idleTTL);
std::shared_ptr<udpHandler> NewUDPHandler(AddrFunc sendThrough, std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds idleTTL);
std::shared_ptr<ConnManager> NewConnManager(std::shared_ptr<tcpHandler> tcp, std::shared_ptr<udpHandler> udp);

// Something that takes whole IPv4 packets.
using PacketWriter = std::function<errs::Result<size_t>(std::span<const uint8_t>)>;
// The same, taking the packet's buffer over (the stack's input).
using BufWriter = std::function<errs::Result<size_t>(netstack::InBuf, size_t)>;

class Filter {
 public:
  virtual ~Filter() = default;
  virtual errs::Result<size_t> Write(std::span<const uint8_t> packet) = 0;
};

// Sends echo requests from the host's ICMP sockets and writes the replies
// back to the adapter; hands every other packet to the stack.
class icmpRelayFilter : public Filter, public std::enable_shared_from_this<icmpRelayFilter> {
 public:
  // Echo requests sent at once, each on a thread of its own; one more is
  // dropped (and counted) until a send ends. A ping takes one at a time.
  static constexpr int kMaxEchoesInFlight = 32;

  icmpRelayFilter(PacketWriter writer, PacketWriter tunDev, AddrFunc getPublicIP);
  icmpRelayFilter(PacketWriter writer, BufWriter bufWriter, PacketWriter tunDev, AddrFunc getPublicIP);
  ~icmpRelayFilter() override;
  errs::Result<size_t> Write(std::span<const uint8_t> packet) override;
  // Write for a packet in a stack buffer: what the stack gets, it gets
  // without a copy.
  errs::Result<size_t> WriteOwned(netstack::InBuf buf, size_t len);
  // Whether the packet ends here (an echo request the relay sends itself,
  // or an undecodable ICMP header): for a reader that feeds the stack the
  // other packets itself.
  bool TakenByRelay(std::span<const uint8_t> p);
  // Whether an ICMP socket could be opened (after the first ICMP packet).
  bool HasSocket() const { return conn_ >= 0; }
  // Ends the reply reader and returns once it and every echo sender have
  // ended; not from one of them. Replies are then dropped.
  void Close();
  // Echo requests being sent now, and the ones dropped over the bound.
  int EchoesInFlight() const { return echoes_; }
  uint64_t EchoesDropped() const { return echoesDropped_; }

 private:
  bool handleICMP(std::span<const uint8_t> packet, size_t ihl);
  void sendPingWithLocalIP(std::vector<uint8_t> msg, std::array<uint8_t, 4> dst);
  bool readOnce(std::vector<uint8_t>& buf);  // false: the socket is gone

  PacketWriter writer_, tunDev_;
  BufWriter bufWriter_;
  AddrFunc getPublicIP_;
  std::atomic<int> conn_{-1};
  bool raw_ = false;
  std::once_flag initOnce_;
  struct Session {
    std::array<uint8_t, 4> requester;
    std::chrono::steady_clock::time_point removeAt;
  };
  std::mutex sessionsMu_;
  std::map<uint16_t, Session> sessions_;
  std::atomic<bool> stop_{false};
  std::atomic<int> echoes_{0};
  std::atomic<uint64_t> echoesDropped_{0};
  // The reader and the echo senders; they may hold the filter, so they
  // keep the count too.
  std::shared_ptr<utils::WaitGroup> threads_ = std::make_shared<utils::WaitGroup>();
};

std::shared_ptr<icmpRelayFilter> NewICMPRelayFilter(PacketWriter writer, PacketWriter tunDev,
                                                    AddrFunc getPublicIP);
std::shared_ptr<icmpRelayFilter> NewICMPRelayFilter(PacketWriter writer, BufWriter bufWriter,
                                                    PacketWriter tunDev, AddrFunc getPublicIP);

}  // namespace netmanager
