// The packet pump of the own tunnel mode: reads IPv4 packets from the
// adapter and sends each to the tunnel session's packet handler or, for
// destinations in China while the rule is not proxy-all, to the direct path
// (user-space stack and relays). Everything bound for the adapter goes
// through one bounded, never-blocking write queue.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "cmd/packetpath/adapter_writer.h"
#include "cmd/packetpath/netmanager/netmanager.h"
#include "lwip/netstack.h"
#include "base/errs.h"
#include "pkg/dnsfilter/dns_filter.h"
#include "pkg/lifecycle/wait_group.h"
#include "pkg/water/water.h"

namespace ip {
class Ipaatr;
}

namespace tun {

using Packet = std::vector<uint8_t>;
using IPv4 = std::array<uint8_t, 4>;

// The opened adapter with a once-only close.
class Device {
 public:
  explicit Device(std::shared_ptr<water::Interface> ice) : ice_(std::move(ice)) {}
  errs::Error Close();
  std::shared_ptr<water::Interface> GetInterface() const { return ice_; }

 private:
  std::shared_ptr<water::Interface> ice_;
  std::once_flag closeOnce_;
  errs::Error closeErr_;
};

// Opens the adapter in TUN mode with its defaults.
errs::Result<std::shared_ptr<Device>> NewTunDevice();

// Gets every packet bound for the tunnel; an absent packet means the
// adapter side has ended.
using PacketHandler = std::function<void(std::optional<Packet>)>;
using CloseConnectFunc = std::function<void(bool)>;
// Whether an address (4 or 16 bytes) lies in China.
using ChinaClassifier = std::function<bool(std::span<const uint8_t>)>;

enum class Route { kDrop, kHandler, kDirect };

class TunIO : public std::enable_shared_from_this<TunIO> {
 public:
  static std::shared_ptr<TunIO> NewTunIO(int size, const std::vector<std::string>& dnsRule,
                                         const std::vector<std::string>& dnsUrl);
  ~TunIO();

  void SetPacketHandler(PacketHandler h);
  void SetCloseConnect(CloseConnectFunc f);
  std::shared_ptr<utils::DnsHandle> DH() const { return dnsHan_; }

  void AttachDevice(std::shared_ptr<Device> device, ChinaClassifier attr, bool over);
  void AttachDevice(std::shared_ptr<Device> device, std::shared_ptr<ip::Ipaatr> attr, bool over);
  void StartProcess();
  void Enqueue(Packet p);
  // Like Enqueue, into a buffer the writer keeps for reuse: for a producer
  // whose buffer would otherwise be freed on the writer's thread.
  void EnqueueCopy(std::span<const uint8_t> p);
  static bool IsDNSQuery(std::span<const uint8_t> p);
  void Reset();
  // Ends the pump. Called from outside the pump, it returns once the
  // pump's threads are done with the adapter, the writer and the stack
  // (the one that saw the adapter end may still be telling the handler).
  errs::Error Close();

  // Where one packet read from the adapter goes (no side effects).
  Route Classify(std::span<const uint8_t> p) const;
  int64_t DropCount() const { return dropCount_.load(); }
  std::optional<IPv4> CurrentIP() const;
  std::shared_ptr<netmanager::ConnManager> Conns() const { return connManager_; }

  // Test seams: where the watcher gets the LAN address, and how often.
  void SetLocalIPSource(std::function<std::optional<IPv4>()> f, std::chrono::milliseconds every);

 private:
  TunIO() = default;
  void readLoop();
  void writeLoop();
  void watchLocalIPChange();
  struct DirectBatch;
  // Routes one packet read; one for the direct path moves into direct,
  // which the reader feeds to the stack after the read's other packets.
  void safeWrite(netstack::InBuf& buf, size_t n, DirectBatch& direct);
  void initso();
  bool isChina(const IPv4& dst) const;
  void setCurrentIP(std::optional<IPv4> ip);  // under the write lock of ipLock_
  int writeFromStack(std::span<const uint8_t> p);
  void dropped(AdapterWriter::Put r, std::span<const uint8_t> p);

  std::shared_ptr<Device> device_;
  // wch: the bounded queue of packets for the adapter and its one writer.
  std::unique_ptr<AdapterWriter> wch_;

  int mtu_ = 1504;
  PacketHandler handler_;
  CloseConnectFunc CloseConnect_;
  std::atomic<bool> closed_{true};
  bool over_ = false;
  size_t size_ = 4096;
  std::vector<std::string> dnsRule_, dnsUrl_;
  std::mutex mutex_;
  std::shared_ptr<utils::DnsHandle> dnsHan_;
  ChinaClassifier attr_;
  std::optional<IPv4> currentIP_;
  mutable std::shared_mutex ipLock_;
  // currentIP_ for the per-packet path: bit 32 set when there is one.
  std::atomic<uint64_t> lanIP_{0};
  // GeoIP answers by destination (direct-mapped; key, valid and answer bits).
  static constexpr size_t kGeoSlots = 4096;
  std::unique_ptr<std::atomic<uint64_t>[]> geoCache_;
  std::atomic<int64_t> dropCount_{0};
  std::shared_ptr<netstack::Stack> stack_;
  std::shared_ptr<netmanager::icmpRelayFilter> lwipWriter_;
  std::shared_ptr<netmanager::ConnManager> connManager_;

  std::function<std::optional<IPv4>()> localIP_;
  std::chrono::milliseconds watchEvery_{3000};
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  // The pump's threads still at work; each holds the pump while it runs,
  // and Close waits here.
  utils::WaitGroup working_;
};

// The host's LAN address, read from the platform layer: the source address
// its routing picks towards the probe address (setting BRIMO_LAN_PROBE_ADDR),
// or when that belongs to a tunnel-like interface, GetLocalIP.
std::optional<IPv4> GetLocalPrivateIP();
// The first private IPv4 address of a physical interface of the platform's list.
std::optional<IPv4> GetLocalIP();

std::string IPText(const IPv4& a);

}  // namespace tun
