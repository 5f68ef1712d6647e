// The SOCKS5 mode's flow handler: every TCP connection and UDP flow the
// user-space stack accepts from the adapter goes through the SOCKS5 upstream
// (CONNECT, UDP ASSOCIATE) or leaves directly from the physical interface.
// Datagrams to port 53 are answered by the mode's own split DNS; UDP to
// port 443 is refused so that browsers fall back to TCP.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "cmd/socks5tun/dns_workers.h"
#include "pkg/socks5client/socks5.h"
#include "lwip/netstack.h"
#include "pkg/anyvalue/anyvalue.h"
#include "pkg/lifecycle/wait_group.h"
#include "base/errs.h"

namespace ip {
class Ipaatr;
}

namespace socks5tun {

using IPv4 = std::array<uint8_t, 4>;
using Ms = std::chrono::milliseconds;

// The DNS capture address the adapter announces.
inline constexpr const char* kCaptureDNS = "198.18.0.53";
inline constexpr const char* kOwnTunnelDNS = "11.11.11.53";

// One DNS-over-HTTPS upstream: where to connect and the name it answers as.
struct DoHUpstream {
  std::string addr;  // "1.1.1.1:443"
  std::string host;  // TLS server name and HTTP Host
};

// Where the mode's DNS goes. The defaults are the shipped resolvers; each
// is a setting so that tests point them at their own peers.
struct DNSOptions {
  std::vector<std::string> chinaResolvers;  // "ip:port", asked in order
  std::string remoteResolver;               // "ip:port", fallback target
  std::vector<DoHUpstream> doh;
  std::string dohCAFile;  // extra PEM trust anchors besides the system's ("": none)
  Ms chinaLimit{1500}, udpLimit{8000}, tcpLimit{8000}, dohLimit{8000};
  // From settings BRIMO_SOCKS5_CHINA_DNS, BRIMO_SOCKS5_REMOTE_DNS,
  // BRIMO_SOCKS5_DOH ("ip:port=host,..."), BRIMO_SOCKS5_DOH_CA.
  static DNSOptions FromSettings();
};

// Time limits of the handler; tests shorten the long ones.
struct HandlerOptions {
  Ms udpTimeout{30000};   // idle limit of a relayed UDP flow
  size_t dialSlots = 64;  // proxy connects in flight
  Ms slotWait{45000};     // wait for a dial slot
  Ms backoff{10000};      // after a dial in which every strategy failed
  std::function<std::chrono::system_clock::time_point()> backoffClock;  // empty: the system clock
  Ms proxyConnect{5000};                                                // one strategy's connect
  Ms slowConnect{10000};             // a connect above this is logged as slow
  Ms stuckConnect{15000};            // a failed connect above this closes the TCP relays
  Ms directConnect{10000};           // direct TCP dials
  Ms handshake = kHandshakeTimeout;  // SOCKS5 negotiation after the connect, with no answer to
                                     // any of the handler's negotiations
  Ms handshakeLimit{60000};          // one negotiation at most, while the proxy answers others
  Ms dnsFlowLife{10000};             // a port-53 flow is closed this long after it began
  size_t dnsThreads = 16;            // queries answered at once
  size_t dnsQueue = 512;             // queries waiting; past it, SERVFAIL
  Ms dnsStale{5000};                 // a query that waited longer is answered SERVFAIL
  DNSWorkers::Clock dnsClock;        // of the port-53 flows' life and dnsStale; empty: the steady clock
  DNSOptions dns = DNSOptions::FromSettings();
};

struct handlerStats {
  uint64_t activeTCP = 0, activeUDP = 0, activeQUIC = 0, tcpOpened = 0, tcpClosed = 0, udpOpened = 0,
           udpClosed = 0, quicFlows = 0, quicPackets = 0, dnsQueries = 0, dnsRefused = 0, tcpDialErrors = 0,
           udpDialErrors = 0, proxyDialErrors = 0, dialQueue = 0;
};

struct proxyDialStrategy {
  int index = 0;
  std::string name;
  bool localIP = false;
  bool ifaceIdx = false;
};

struct DNSAnswer {
  std::vector<uint8_t> answer;
  std::string route, protocol;
  errs::Error err;
};

class handler : public netstack::UdpHandler, public std::enable_shared_from_this<handler> {
 public:
  struct Params {
    std::string traceID;
    std::string proxyAddr;  // "ip:port" of the proxy
    std::string user, pass;
    std::optional<IPv4> localIP;
    int ifaceIdx = 0;
    bool proxyAll = false;
    std::shared_ptr<ip::Ipaatr> attr;  // none: every public address through the proxy
    HandlerOptions options;
  };
  static errs::Result<std::shared_ptr<handler>> New(Params p);
  ~handler() override;

  // The stack's callbacks.
  errs::Error Handle(std::shared_ptr<netstack::TcpConn> conn, netstack::Endpoint target);
  errs::Error Connect(std::shared_ptr<netstack::UdpFlow> flow, netstack::Endpoint target) override;
  errs::Error ReceiveTo(std::shared_ptr<netstack::UdpFlow> flow, std::span<const uint8_t> data,
                        netstack::Endpoint target) override;
  // Registers this handler as the stack's TCP and UDP handler.
  void Register();

  // From the runtime.
  void SetPhysicalInterface(std::optional<IPv4> ip, int ifindex);
  void SetDNSUpstream(const std::string& upstream);
  std::string DNSUpstream() const;
  errs::Error ProbeProxy(const std::string& stage);
  handlerStats Stats() const;
  // Force-closes every open TCP relay; the count closed.
  size_t CloseActiveTCP(const std::string& reason);
  // Closes only the relays that wait for an answer: data went up, nothing
  // came down for quiet, and the far end has taken nothing more for quiet
  // either. Idle keep-alive connections and uploads that move stay.
  size_t CloseStalledTCP(const std::string& reason, Ms quiet);
  // Notes which relays' far ends took more of their upload since the last
  // look (the stall monitor's every tick; CloseStalledTCP looks too).
  void NoteTCPProgress();
  // Closes every UDP relay (their readers end); the count closed.
  size_t CloseAllUDP();

  // Route choice and dials (also used by the DNS answering).
  bool shouldProxyTarget(std::span<const uint8_t> ip) const;
  std::string routeForTarget(const netstack::Endpoint& t) const;
  errs::Result<int> dialTCPByRoute(const std::string& target, const std::string& route);
  errs::Result<int> dialProxyTCP();
  std::vector<proxyDialStrategy> proxyDialStrategies() const;
  int RememberedStrategy() const;

  // DNS answering.
  DNSAnswer exchangeDNS(std::span<const uint8_t> query, const netstack::Endpoint& addr);
  bool shouldTryChinaDNS(std::span<const uint8_t> query, const netstack::Endpoint& addr) const;
  bool dnsResponseHasChinaA(std::span<const uint8_t> answer) const;
  errs::Result<std::vector<uint8_t>> exchangeDNSOverUDPWithTimeout(std::span<const uint8_t> query,
                                                                   const std::string& server, Ms limit);
  errs::Result<std::vector<uint8_t>> exchangeDNSOverTCP(std::span<const uint8_t> query,
                                                        const std::string& server);
  errs::Result<std::vector<uint8_t>> exchangeDNSOverHTTPS(std::span<const uint8_t> query);
  errs::Result<std::vector<uint8_t>> exchangeDNSOverHTTPSOnce(std::span<const uint8_t> query,
                                                              const std::string& addr,
                                                              const std::string& serverName,
                                                              const std::string& host);

  const std::string& proxyAddr() const { return p_.proxyAddr; }

 private:
  explicit handler(Params p);
  struct tcpRelayConn {
    std::string target;
    std::shared_ptr<netstack::TcpConn> localConn;
    int remoteConn = -1;
    std::chrono::steady_clock::time_point startedAt;
    // Closes both ends once, whoever asks first; safe while the relay ends.
    std::function<void()> closeBoth;
    // The last data down (steady nanoseconds; the start before any) and the
    // bytes the far socket had sent by then.
    std::shared_ptr<std::atomic<int64_t>> lastDown;
    std::shared_ptr<std::atomic<uint64_t>> sentAtDown;
    // The bytes the far end had acknowledged at the last look, and when
    // that count last grew (steady nanoseconds; the start before any).
    struct UpProgress {
      std::atomic<uint64_t> acked{0};
      std::atomic<int64_t> at{0};
    };
    std::shared_ptr<UpProgress> up;
  };
  struct udpElement;
  struct UDPFlowState {
    std::string kind;  // "dns", "udp", "quic"
  };

  void relayTCP(std::shared_ptr<netstack::TcpConn> local, int remote, const std::string& target);
  void trackUDP(const std::shared_ptr<netstack::UdpFlow>& flow, const std::string& kind);
  void Close(const std::shared_ptr<netstack::UdpFlow>& flow);
  void fetchUDPInput(std::shared_ptr<netstack::UdpFlow> flow, std::shared_ptr<udpElement> el,
                     std::string target);
  void resolveDNS(std::shared_ptr<netstack::UdpFlow> flow, std::vector<uint8_t> query,
                  netstack::Endpoint addr);
  errs::Result<std::shared_ptr<udpElement>> dialUDPByRoute(const std::string& target,
                                                           const netstack::Endpoint& t,
                                                           const std::string& route);
  errs::Result<std::shared_ptr<udpElement>> dialUDP(const std::string& target);
  errs::Result<std::shared_ptr<udpElement>> dialDirectUDP(const netstack::Endpoint& t);
  errs::Result<int> dialDirectTCP(const std::string& target);
  errs::Result<int> dialTCP(const std::string& target);
  errs::Result<int> dialProxyTCPWithStrategy(const proxyDialStrategy& s);
  bool waitProxyDialTurn();
  void releaseProxyDialTurn();
  std::chrono::system_clock::time_point backoffNow() const;
  errs::Error proxyBackoffError();
  void markProxyBackoff(const errs::Error& err);
  void clearProxyBackoff();
  bool hasKnownProxyDialStrategy() const;
  void rememberProxyDialStrategy(int index);
  bool proxyAddrIsLoopback() const;
  std::pair<std::optional<IPv4>, int> physicalInterface() const;

  Params p_;
  sockaddr_storage proxySock_{};

  mutable std::shared_mutex physicalMu_;
  std::optional<IPv4> localIP_;
  int ifaceIdx_ = 0;

  mutable std::shared_mutex dnsMu_;
  std::string dnsUpstream_;

  std::mutex udpMu_;
  std::map<netstack::UdpFlow*, std::shared_ptr<udpElement>> udpRemote_;
  std::map<netstack::UdpFlow*, UDPFlowState> udpTracked_;

  std::mutex slotMu_;
  std::condition_variable slotCv_;
  size_t slotsTaken_ = 0;

  mutable std::mutex strategyMu_;
  int strategyIdx_ = -1;
  std::mutex probeMu_;
  std::mutex backoffMu_;
  std::chrono::system_clock::time_point proxyUnavailableUntil_{};
  errs::Error lastProxyErr_;

  // The proxy's answers to any negotiation: one that checks passwords one
  // at a time keeps every waiting negotiation alive while it works.
  ProxyProgress negotiations_;

  std::atomic<int64_t> activeTCP_{0}, activeUDP_{0}, activeQUIC_{0};
  std::atomic<uint64_t> tcpConnSeq_{0};
  std::atomic<uint64_t> tcpOpened_{0}, tcpClosed_{0}, udpOpened_{0}, udpClosed_{0}, quicFlows_{0},
      quicPackets_{0}, dnsQueries_{0}, dnsRefused_{0}, tcpDialErrors_{0}, udpDialErrors_{0},
      proxyDialErrors_{0};

  mutable std::mutex tcpMu_;
  std::map<uint64_t, tcpRelayConn> tcpConns_;

  // The associations' control watchers: the handler's end closes what
  // they watch and waits for them.
  std::mutex watchMu_;
  std::vector<std::weak_ptr<socksUDPConn>> watched_;
  utils::WaitGroup watchers_;

  // Last: its threads end before the rest goes.
  std::unique_ptr<DNSWorkers> dnsWork_;
};

bool isExpectedNetworkClose(const errs::Error& err);

// DNS messages: the few parts the mode reads and writes.
struct DNSQuestion {
  std::string name;
  uint16_t qtype = 0, qclass = 0;
  size_t off = 0, len = 0;  // the question's bytes in the message
};
struct DNSMessage {
  uint16_t id = 0, flags = 0;
  std::vector<DNSQuestion> questions;
  std::vector<IPv4> answerA;  // A records of the answer section
};
errs::Result<DNSMessage> ParseDNS(std::span<const uint8_t> msg);
bool dnsQueryHasType(std::span<const uint8_t> query, uint16_t type);
std::string dnsTypeName(uint16_t type);
// An empty answer for AAAA questions. made=false when the query has none.
struct Synthetic {
  std::vector<uint8_t> reply;
  bool made = false;
  std::string qtypes;
  errs::Error err;
};
// The Decision on mixed questions: a query that also holds an A question is
// not answered empty, so its A answer comes from the resolvers.
Synthetic syntheticEmptyDNSResponse(std::span<const uint8_t> query);
// SERVFAIL for a query that cannot be answered now; none for a message
// that does not parse or is no query.
std::optional<std::vector<uint8_t>> serverFailure(std::span<const uint8_t> query);

// Upstream choice.
std::vector<std::string> splitDNSList(const std::string& list);
bool isManagedDNSForSocks(const std::string& ip);
std::string firstUsableSocks5DNS(const std::string& list);
std::string selectSocks5UpstreamDNS(const std::string& preferred, const std::string& fallback, bool proxyAll);
bool shouldRouteDNSViaProxy(const std::string& ip);
bool isProxyAllRules(const anyvalue::AnyValue* rules);

// Short duration text with a unit ("1.5s", "250ms").
std::string DurationText(std::chrono::nanoseconds d);
// Parses a dotted IPv4 address (no other form).
std::optional<IPv4> ParseIPv4(const std::string& s);
std::string IPv4Text(const IPv4& a);

}  // namespace socks5tun
