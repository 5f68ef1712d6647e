// The TAP-Windows virtual adapter, opened in TUN mode: each Read returns one
// IPv4 packet the host sent into the adapter, each Write injects one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/errs.h"
#include "platform/tap/tap.h"

namespace water {

inline constexpr int TUN = 1;
inline constexpr int TAP = 2;

struct PlatformSpecificParams {
  std::string ComponentId;    // default "tap0901"
  std::string InterfaceName;  // only the adapter with this connection name
  std::string Network;        // default "10.8.0.0/16"
};

struct Config {
  int DeviceType = 0;
  water::PlatformSpecificParams PlatformSpecificParams;
};

class Interface {
 public:
  virtual ~Interface();
  bool IsTAP() const { return isTAP_; }
  const std::string& Name() const { return name_; }
  // Reconfigures TUN mode with the address, its network and mask.
  virtual errs::Error SetTunNetwork(const std::string& cidr);
  // One packet; 0 bytes and no error when a Close cut the read short.
  virtual errs::Result<size_t> Read(std::span<uint8_t> buf);
  // Reads as Read does, with several reads in flight at once: waits for one
  // packet, then takes the others already there, one per buffer, in order.
  // lens gets their sizes; 0 packets and no error when a Close cut it short.
  virtual errs::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens);
  virtual errs::Result<size_t> Write(std::span<const uint8_t> packet);
  // Each packet as Write would, with several writes in flight at once (the
  // driver may then hand a run of them to the host together); onError sees
  // every failed one.
  virtual void WriteBatch(std::span<const std::span<const uint8_t>> packets,
                          const std::function<void(const errs::Error&)>& onError);
  virtual errs::Error Close();

 protected:
  Interface() = default;

 private:
  friend errs::Result<std::shared_ptr<Interface>> New(Config config);
  bool isTAP_ = false;
  platform::tap::Handle fd_ = platform::tap::kInvalidHandle;
  std::mutex rl_, wl_;
  std::string name_;
};

errs::Result<std::shared_ptr<Interface>> New(Config config);

// The 12-byte TUN record for a CIDR text (exposed for tests).
errs::Result<std::array<uint8_t, 12>> TunRecord(const std::string& cidr);

}  // namespace water
