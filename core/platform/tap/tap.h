// The TAP-Windows driver face of the simulated host: the device file of an
// installed adapter ("\\.\Global\{GUID}.tap"), the control codes the core
// uses and one packet per read or write. Packets go to an in-memory pipe
// whose far end a test holds, or to a Linux TUN device (end-to-end tests in
// network namespaces). Functions return Windows result codes.
// Fault targets: "CreateFileW" and "DeviceIoControl" (packet reads and
// writes skip the model: they are the hot path).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errs.h"

namespace platform::tap {

using Handle = int64_t;
inline constexpr Handle kInvalidHandle = -1;

inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorIoPending = 997;

inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kOpenExisting = 3;
inline constexpr uint32_t kFileAttributeSystem = 0x4;
inline constexpr uint32_t kFileFlagOverlapped = 0x40000000;

// The driver's control codes: (0x22 << 16) | (n << 2).
constexpr uint32_t ControlCode(uint32_t n) { return (0x22u << 16) | (n << 2); }
inline constexpr uint32_t kGetMac = ControlCode(1);
inline constexpr uint32_t kSetMediaStatus = ControlCode(6);
inline constexpr uint32_t kConfigTun = ControlCode(10);

// The system's message for a code the face returns.
std::string ErrorText(uint32_t code);

uint32_t CreateFileW(std::string_view path, uint32_t access, uint32_t share, uint32_t disposition,
                     uint32_t flags, Handle* out);
uint32_t DeviceIoControl(Handle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                         uint32_t* returned);
// Blocks until one packet is there; a read cut short by CloseHandle
// completes with 0 bytes and kErrorOperationAborted. After CloseHandle every
// call fails at once with kErrorInvalidHandle.
uint32_t ReadFile(Handle h, std::span<uint8_t> buf, uint32_t* read);
uint32_t WriteFile(Handle h, std::span<const uint8_t> packet, uint32_t* written);
// As several overlapped reads in flight: blocks like ReadFile until one
// packet is there, then also takes those already waiting, one per buffer
// and in order (at most kWritesInFlight); *got says how many, lens their
// sizes.
uint32_t ReadFileBatch(Handle h, std::span<const std::span<uint8_t>> bufs, uint32_t* lens, size_t* got);

// The outcome of an overlapped write, filled in when it completes.
struct Overlapped {
  bool pending = false;
  uint32_t result = 0, transferred = 0;
};
// An overlapped write: usually kErrorIoPending, and the packet's bytes must
// stay as they are until GetOverlappedResult (or CloseHandle) completes it.
// The driver holds up to kWritesInFlight of them; with several in flight it
// hands consecutive segments of one TCP stream to the host as one
// super-packet (the host's own receive coalescing would have merged them).
inline constexpr size_t kWritesInFlight = 64;
uint32_t WriteFile(Handle h, std::span<const uint8_t> packet, Overlapped* ov);
// Waits for ov to complete (completing every write in flight on the handle)
// and returns its result. A write still in flight at CloseHandle completes
// with kErrorOperationAborted.
uint32_t GetOverlappedResult(Handle h, Overlapped* ov, uint32_t* transferred);
uint32_t CloseHandle(Handle h);

// What the in-memory pipe holds each way (packets, bytes); past either, a
// packet is dropped and counted.
inline constexpr size_t kPipeQueue = 8192;
inline constexpr size_t kPipeBytes = size_t(4) << 20;

// The far end of an adapter's in-memory pipe.
class Pipe {
 public:
  virtual ~Pipe() = default;
  // A packet the host sends into the adapter (what the core reads).
  virtual void Inject(std::vector<uint8_t> packet) = 0;
  // The next packet the core wrote, or none after the limit.
  virtual std::optional<std::vector<uint8_t>> Take(std::chrono::milliseconds limit) = 0;
  // Packets dropped on a full queue, both ways.
  virtual uint64_t Dropped() = 0;
};

// Binds the adapter with this GUID to a fresh pipe (the default backend).
std::shared_ptr<Pipe> AttachPipe(std::string_view guid);
// Binds the adapter to the Linux TUN device of that name (opened now, or the
// open that exists: the device is opened once and shared).
errs::Error AttachLinuxTun(std::string_view guid, std::string_view tunName);
// Binds every tap0901 adapter to that TUN device: those installed now and
// those installed later (a reinstall gives the adapter a new GUID). Handles
// opened before keep their backend. When the device cannot be opened now
// (the error says why), each later open of such an adapter tries again and
// fails with kErrorGenFailure while it still cannot.
errs::Error AttachLinuxTunToTapAdapters(std::string_view tunName);

struct TunConfig {
  std::array<uint8_t, 4> local{}, network{}, mask{};
};
// What the driver was last told for the adapter.
std::optional<TunConfig> LastTunConfig(std::string_view guid);
std::optional<bool> MediaConnected(std::string_view guid);
// Packets the adapter's pipe dropped on a full queue (0 for a TUN device).
uint64_t DroppedPackets(std::string_view guid);
int OpenHandles();

}  // namespace platform::tap
