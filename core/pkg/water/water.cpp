/*
 * Opens a TAP-Windows adapter and carries packets through it. New finds the device id in the
 * registry, opens the device, reads its MAC, reports the media as connected, sets the TUN address
 * if asked and finds the interface name by MAC. Reads and writes take separate locks, so one of
 * each can run at the same time, while Close takes none. An aborted transfer counts as a quiet end
 * with 0 bytes; other codes become errors through Sys.
 */
#include "pkg/water/water.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/host.h"
#include "platform/iphelper.h"
#include "platform/registry.h"

namespace water {

namespace tap = platform::tap;
namespace reg = platform::reg;

namespace {

constexpr size_t kIoctlOut = 16384;

// After Close every call fails with an invalid handle: the adapter is closed.
errs::Error Sys(uint32_t code) {
  // The kClosed tag lets callers tell a closed adapter from other failures without comparing
  // texts.
  if (code == tap::kErrorInvalidHandle) return errs::Error(tap::ErrorText(code), errs::kClosed);
  return errs::Error(tap::ErrorText(code));
}

// Returns the NetCfgInstanceId of the first adapter whose ComponentId matches exactly. When
// interfaceName is given, the connection stored under that id must also bear this name, or the
// search goes on. Each return closes the keys opened so far, and a new one must do the same.
errs::Result<std::string> GetDeviceId(const std::string& componentId, const std::string& interfaceName) {
  reg::Key cls;
  if (uint32_t rc = reg::OpenKey(platform::kAdapterClassKey, reg::kKeyRead, &cls); rc != 0)
    return errs::Error("Failed to open the adapter registry, TAP driver may be not installed, " +
                       platform::ErrorText(rc));
  std::vector<std::string> names;
  uint32_t rc = reg::EnumSubKeyNames(cls, &names);
  if (rc != 0) {
    reg::CloseKey(&cls);
    return errs::Error(platform::ErrorText(rc));
  }
  for (const auto& n : names) {
    reg::Key sub;
    if (reg::OpenKey(std::string(platform::kAdapterClassKey) + "\\" + n, reg::kKeyRead, &sub) != 0) continue;
    std::string cid, id;
    // The order matters: id is read just for a matching component, and match is true only if that
    // read succeeded.
    bool match = reg::QueryString(sub, "ComponentId", &cid) == 0 && cid == componentId &&
                 reg::QueryString(sub, "NetCfgInstanceId", &id) == 0;
    reg::CloseKey(&sub);
    if (!match) continue;
    if (interfaceName.empty()) {
      reg::CloseKey(&cls);
      return id;
    }
    reg::Key conn;
    std::string path = std::string(platform::kNetworkConnectionsKey) + "\\" + id + "\\Connection";
    if (reg::OpenKey(path, reg::kKeyRead, &conn) == 0) {
      std::string name;
      bool same = reg::QueryString(conn, "Name", &name) == 0 && name == interfaceName;
      reg::CloseKey(&conn);
      if (same) {
        reg::CloseKey(&cls);
        return id;
      }
    }
  }
  reg::CloseKey(&cls);
  if (interfaceName.empty())
    return errs::Error("Failed to find the tap device in registry with specified ComponentId '" +
                       componentId + "', TAP driver may be not installed");
  return errs::Error(
      "Failed to find the tap device in registry with specified ComponentId '" + componentId +
      "' and InterfaceName '" + interfaceName +
      "', TAP driver may be not installed or you may have specified an interface name that doesn't "
      "exist");
}

}  // namespace

errs::Result<std::array<uint8_t, 12>> TunRecord(const std::string& cidr) {
  auto slash = cidr.find('/');
  std::string addr = cidr.substr(0, slash);
  std::string bits = slash == std::string::npos ? "" : cidr.substr(slash + 1);
  // The limit of three digits keeps std::stoi within range. Signs and blanks are refused, and a
  // missing prefix ends up as -1 below.
  bool digits =
      !bits.empty() && bits.size() <= 3 && bits.find_first_not_of("0123456789") == std::string::npos;
  uint8_t v4[4], v6[16];
  bool isV4 = inet_pton(AF_INET, addr.c_str(), v4) == 1;
  bool isV6 = !isV4 && inet_pton(AF_INET6, addr.c_str(), v6) == 1;
  int prefix = digits ? std::stoi(bits) : -1;
  if (prefix < 0 || (!isV4 && !isV6) || prefix > (isV4 ? 32 : 128))
    return errs::Error("Failed to parse network CIDR in config, invalid CIDR address: " + cidr);
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (isV6) {
    if (std::memcmp(v6, mapped, 12) != 0 || prefix < 96)
      return errs::Error("Provided network(" + cidr + ") is not a valid IPv4 address");
    std::memcpy(v4, v6 + 12, 4);
    prefix -= 96;
  }
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 needs its own branch. Prefix 30 shifts
  // by 2 and gives 0xfffffffc.
  uint32_t mask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
  std::array<uint8_t, 12> rec{};
  for (int i = 0; i < 4; i++) {
    // Takes the highest byte first, so the mask lines up with the network byte order of v4.
    uint8_t m = static_cast<uint8_t>(mask >> (24 - 8 * i));
    rec[i] = v4[i];
    rec[4 + i] = v4[i] & m;
    rec[8 + i] = m;
  }
  return rec;
}

Interface::~Interface() {
  if (fd_ != tap::kInvalidHandle) tap::CloseHandle(fd_);
}

errs::Error Interface::SetTunNetwork(const std::string& cidr) {
  // Parsed before the device is touched, so a bad text leaves the current configuration as it was.
  auto rec = TunRecord(cidr);
  if (!rec.ok()) return rec.error();
  std::vector<uint8_t> out(kIoctlOut);
  uint32_t n = 0;
  if (uint32_t rc = tap::DeviceIoControl(fd_, tap::kConfigTun, *rec, out, &n); rc != 0) return Sys(rc);
  return {};
}

errs::Result<size_t> Interface::Read(std::span<uint8_t> buf) {
  std::lock_guard lk(rl_);
  uint32_t n = 0;
  uint32_t rc = tap::ReadFile(fd_, buf, &n);
  if (rc == tap::kErrorOperationAborted) return size_t{0};
  if (rc != 0) return Sys(rc);
  return size_t{n};
}

// Handles at most as many packets as the shorter of the two spans has entries, and further limits
// one batch to kWritesInFlight. Fewer packets than asked for is a normal result; entries of lens
// beyond the returned count aren't set.
errs::Result<size_t> Interface::ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens) {
  size_t max = std::min(bufs.size(), lens.size());
  if (max == 0) return size_t{0};
  if (fd_ == tap::kInvalidHandle || max == 1) {  // an interface made elsewhere: its own Read
    auto n = Read(bufs[0]);
    if (!n.ok() || *n == 0) return n.ok() ? size_t{0} : n;
    lens[0] = *n;
    return size_t{1};
  }
  // Taken after the single-packet path, because Read locks rl_ itself and a std::mutex can't be
  // locked twice by one thread.
  std::lock_guard lk(rl_);
  std::array<uint32_t, tap::kWritesInFlight> got{};
  size_t n = 0;
  uint32_t rc = tap::ReadFileBatch(fd_, bufs.subspan(0, std::min(max, got.size())), got.data(), &n);
  if (rc == tap::kErrorOperationAborted) return size_t{0};
  if (rc != 0) return Sys(rc);
  for (size_t i = 0; i < n; i++) lens[i] = got[i];
  return n;
}

errs::Result<size_t> Interface::Write(std::span<const uint8_t> packet) {
  std::lock_guard lk(wl_);
  uint32_t n = 0;
  uint32_t rc = tap::WriteFile(fd_, packet, &n);
  if (rc == tap::kErrorOperationAborted) return size_t{0};
  if (rc != 0) return Sys(rc);
  return size_t{n};
}

// A failed packet doesn't stop the ones after it. onError may be empty, in which case failures
// pass unreported.
void Interface::WriteBatch(std::span<const std::span<const uint8_t>> packets,
                           const std::function<void(const errs::Error&)>& onError) {
  if (fd_ == tap::kInvalidHandle) {  // an interface made elsewhere: its own Write
    for (auto p : packets)
      if (auto r = Write(p); !r.ok() && onError) onError(r.error());
    return;
  }
  // Held until all packets are done, including during onError, so the callback must not write to
  // this interface or it would deadlock. The branch above must stay outside the lock, since Write
  // takes it.
  std::lock_guard lk(wl_);
  std::array<tap::Overlapped, tap::kWritesInFlight> ov;
  for (size_t at = 0; at < packets.size(); at += ov.size()) {
    size_t n = std::min(ov.size(), packets.size() - at);
    std::array<uint32_t, tap::kWritesInFlight> rc{};
    // Starts a whole run of writes before collecting any result. Each write needs its own
    // Overlapped, and the loop below settles them all before the next run reuses the slots.
    for (size_t i = 0; i < n; i++) rc[i] = tap::WriteFile(fd_, packets[at + i], &ov[i]);
    for (size_t i = 0; i < n; i++) {
      uint32_t got = 0;
      if (rc[i] == tap::kErrorIoPending) rc[i] = tap::GetOverlappedResult(fd_, &ov[i], &got);
      // An aborted write is left out, matching Write, which returns 0 bytes and no error for it.
      if (rc[i] != 0 && rc[i] != tap::kErrorOperationAborted && onError) onError(Sys(rc[i]));
    }
  }
}

errs::Error Interface::Close() {
  // Takes neither lock: it must cut a waiting read short.
  uint32_t rc = tap::CloseHandle(fd_);
  return rc == 0 ? errs::Error() : Sys(rc);
}

errs::Result<std::shared_ptr<Interface>> New(Config config) {
  auto& p = config.PlatformSpecificParams;
  // Defaults apply only if all three parameters are empty. A config with just InterfaceName set
  // keeps its empty ComponentId, and a DeviceType of 0 is then refused.
  bool paramsEmpty = p.ComponentId.empty() && p.InterfaceName.empty() && p.Network.empty();
  if (paramsEmpty) {
    if (config.DeviceType == 0) config.DeviceType = TUN;
    p.ComponentId = "tap0901";
    p.Network = "10.8.0.0/16";
  }
  if (config.DeviceType != TUN && config.DeviceType != TAP) return errs::Error("unknown device type");

  auto id = GetDeviceId(p.ComponentId, p.InterfaceName);
  if (!id.ok()) return id.error();
  tap::Handle fd;
  uint32_t rc =
      tap::CreateFileW("\\\\.\\Global\\" + *id + ".tap", tap::kGenericRead | tap::kGenericWrite, 3,
                       tap::kOpenExisting, tap::kFileAttributeSystem | tap::kFileFlagOverlapped, &fd);
  if (rc != 0) return Sys(rc);
  // The constructor is protected and open to New as a friend, which std::make_shared is not, so
  // the object is created with new.
  std::shared_ptr<Interface> ifce(new Interface());
  ifce->fd_ = fd;  // closed by the destructor on every failure below
  ifce->isTAP_ = config.DeviceType == TAP;

  std::array<uint8_t, 6> mac{};
  uint32_t n = 0;
  rc = tap::DeviceIoControl(fd, tap::kGetMac, {}, mac, &n);
  if (rc != 0) return Sys(rc);
  const uint8_t connected[4] = {1, 0, 0, 0};
  std::vector<uint8_t> out(kIoctlOut);
  rc = tap::DeviceIoControl(fd, tap::kSetMediaStatus, connected, out, &n);
  if (rc != 0) return Sys(rc);
  // A TAP device gets no address here, and its Network parameter isn't looked at.
  if (config.DeviceType == TUN) {
    if (auto e = ifce->SetTunNetwork(p.Network)) return e;
  }
  auto list = platform::Interfaces();
  if (!list.ok()) return list.error();
  for (const auto& i : *list) {
    // The size test guards std::equal, which reads six bytes from the interface's address. The
    // first interface with this MAC gives the name.
    if (i.hardwareAddr.size() >= 6 && std::equal(mac.begin(), mac.end(), i.hardwareAddr.begin())) {
      ifce->name_ = i.name;
      return ifce;
    }
  }
  return errs::Error("Failed to find the name of interface");
}

}  // namespace water
