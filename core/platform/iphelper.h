// The IP Helper face of the host: our own records with the members the core
// uses, and functions that return Windows result codes (0 success, 2 file
// not found, 87 bad parameter, 1168 element not found, 5010 object exists,
// ...). Each function is also a fault-injection target under its own name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errs.h"
#include "platform/ip.h"

namespace platform {

inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBadNetName = 67;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorNetworkUnreachable = 1231;
inline constexpr uint32_t kErrorObjectAlreadyExists = 5010;

// The system's message for a Win32 code ("Element not found." ...).
std::string ErrorText(uint32_t code);
// An error value carrying ErrorText(code).
errs::Error CodeError(uint32_t code);

struct NetLuid {
  uint64_t value = 0;
};
struct Guid {
  std::array<uint8_t, 16> b{};
};
std::string GuidText(const Guid& g);  // "{...}"
bool ParseGuid(std::string_view text, Guid* out);

// SOCKADDR_INET: family 2 uses v4 (network order), family 23 uses v6.
struct SockaddrInet {
  uint16_t family = 0;
  uint16_t port = 0;  // network order
  std::array<uint8_t, 4> v4{};
  uint32_t flowInfo = 0;
  std::array<uint8_t, 16> v6{};
  uint32_t scopeId = 0;
};
SockaddrInet ToSockaddr(const IpAddr& a);
IpAddr FromSockaddr(const SockaddrInet& s);

struct IpAddressPrefix {
  SockaddrInet prefix;
  uint8_t prefixLength = 0;
};

struct MibIpForwardRow2 {
  NetLuid interfaceLuid;
  uint32_t interfaceIndex = 0;
  IpAddressPrefix destinationPrefix;
  SockaddrInet nextHop;
  uint8_t sitePrefixLength = 0;
  uint32_t validLifetime = 0;
  uint32_t preferredLifetime = 0;
  uint32_t metric = 0;
  uint32_t protocol = 0;
  bool loopback = false;
  bool autoconfigureAddress = false;
  bool publish = false;
  bool immortal = false;
  uint32_t age = 0;
  uint32_t origin = 0;
};

struct MibIpForwardTable2 {
  uint32_t numEntries = 0;
  std::vector<MibIpForwardRow2> table;
};

struct MibIpInterfaceRow {
  uint16_t family = 0;
  NetLuid interfaceLuid;
  uint32_t interfaceIndex = 0;
  bool useAutomaticMetric = false;
  uint32_t dadTransmits = 0;
  uint32_t sitePrefixLength = 0;
  uint32_t metric = 0;
  uint32_t nlMtu = 0;
  bool connected = false;
};

struct MibIpNetRow2 {
  SockaddrInet address;
  uint32_t interfaceIndex = 0;
  NetLuid interfaceLuid;
  std::array<uint8_t, 32> physicalAddress{};
  uint32_t physicalAddressLength = 0;
  uint32_t state = 0;
  uint8_t flags = 0;
};

struct MibUnicastIpAddressRow {
  SockaddrInet address;
  NetLuid interfaceLuid;
  uint32_t interfaceIndex = 0;
  uint8_t onLinkPrefixLength = 0;
  uint32_t dadState = 0;
};

inline constexpr uint32_t kDnsSettingNameServer = 0x2;
inline constexpr uint32_t kDnsSettingRegistrationEnabled = 0x8;
inline constexpr uint32_t kDnsSettingRegisterAdapterName = 0x10;

struct DnsInterfaceSettings {
  uint32_t version = 0;
  uint64_t flags = 0;
  std::string domain;
  std::string nameServer;  // servers joined by "," (or blanks)
  std::string searchList;
  uint32_t registrationEnabled = 0;
  uint32_t registerAdapterName = 0;
  uint32_t enableLlmnr = 0;
  uint32_t queryAdapterName = 0;
  std::string profileNameServer;
};

// Binding of a named function in a system library at first use ("iphlpapi.dll",
// "kernel32.dll"). Fails, changing nothing, when the function is unknown or
// a kUnresolvable fault names it. Text: "Failed to find NAME procedure in LIB: ...".
errs::Error FindProc(std::string_view library, std::string_view name);

uint32_t GetIpInterfaceEntry(MibIpInterfaceRow* row);  // in: family + luid or index
uint32_t SetIpInterfaceEntry(MibIpInterfaceRow* row);
uint32_t ConvertInterfaceIndexToLuid(uint32_t index, NetLuid* luid);
uint32_t ConvertInterfaceLuidToGuid(const NetLuid* luid, Guid* guid);
uint32_t SetInterfaceDnsSettings(const Guid& guid, const DnsInterfaceSettings* settings);
uint32_t GetIpForwardTable2(uint16_t family, MibIpForwardTable2** table);  // family 0 = both
void FreeMibTable(void* table);
uint32_t GetBestRoute2(const NetLuid* luid, uint32_t index, const SockaddrInet* source,
                       const SockaddrInet* destination, uint32_t sortOptions, MibIpForwardRow2* bestRoute,
                       SockaddrInet* bestSource);
uint32_t ResolveIpNetEntry2(MibIpNetRow2* row, const SockaddrInet* source);
uint32_t CreateIpNetEntry2(const MibIpNetRow2* row);
uint32_t SetIpNetEntry2(MibIpNetRow2* row);
uint32_t GetIpNetEntry2(MibIpNetRow2* row);
uint32_t DeleteIpNetEntry2(const MibIpNetRow2* row);
void InitializeIpForwardEntry(MibIpForwardRow2* row);
uint32_t CreateIpForwardEntry2(const MibIpForwardRow2* row);
uint32_t DeleteIpForwardEntry2(const MibIpForwardRow2* row);
uint32_t GetIpForwardEntry2(MibIpForwardRow2* row);              // key: luid/index, prefix, next hop
uint32_t GetUnicastIpAddressEntry(MibUnicastIpAddressRow* row);  // key: luid/index, address

// Tables handed out by GetIpForwardTable2 and not yet freed (tests check
// that every way out frees its table).
int LiveMibTables();

// The platform's interface list (as a network library reports it): system
// order, name = alias, hardware address, flags, addresses as CIDR texts.
struct NetInterface {
  uint32_t index = 0;
  std::string name;
  std::vector<uint8_t> hardwareAddr;
  uint32_t mtu = 0;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addrs;  // "192.168.1.100/24", "fe80::1/64"
};
// Fault targets "Interfaces" (listing) and "InterfaceAddrs" (address reads).
errs::Result<std::vector<NetInterface>> Interfaces();
errs::Result<NetInterface> InterfaceByName(
    std::string_view name);  // error "route ip+net: no such network interface"
errs::Result<std::vector<std::string>> InterfaceAddrs(uint32_t index);

// Local address the host would use towards dest (what a connected UDP
// socket reports), from the model's routing. Fault target "UdpLocalAddress".
errs::Result<IpAddr> UdpLocalAddress(const IpAddr& dest);

// System directory ("C:\Windows\System32") under which system programs live.
std::string SystemDirectory();

}  // namespace platform
