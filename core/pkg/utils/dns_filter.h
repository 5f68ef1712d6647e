// DNS filter of the own tunnel mode: answers, inside the core, the queries
// for custom hosts (their configured address) and for names on block lists
// (0.0.0.0). Everything else travels through the tunnel as usual.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"

namespace re2 {
class RE2;
}

namespace utils {

// One decoded question of a DNS message.
struct DnsQuestion {
  std::string name;           // dotted, with the trailing "."; as on the wire
  std::vector<uint8_t> wire;  // the name in wire form, uncompressed
  uint16_t qtype = 0;
  uint16_t qclass = 0;
};

struct DnsQuery {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
};

// Decodes a DNS message (RFC 1035); every section must be well formed.
// Exposed for tests and fuzzing.
errs::Result<DnsQuery> DecodeDnsQuery(std::span<const uint8_t> msg);

// Block-list download limits; the defaults come from settings.
struct BlockListLimits {
  std::chrono::milliseconds timeout{0};
  size_t maxBytes = 0;
};

// Fetches url with HTTP(S) GET within the limits; the body on status 200.
// Refuses non-HTTP(S) URLs and the core's own control endpoint.
errs::Result<std::string> FetchBlockList(const std::string& url, const BlockListLimits& limits);

class DnsHandle : public std::enable_shared_from_this<DnsHandle> {
 public:
  ~DnsHandle();
  DnsHandle(const DnsHandle&) = delete;
  DnsHandle& operator=(const DnsHandle&) = delete;

  // Reads the custom-host lines at once; loads the block lists on a
  // background thread and returns without waiting for it.
  static std::shared_ptr<DnsHandle> NewDnsHanld(const std::vector<std::string>& hostLines,
                                                const std::vector<std::string>& urls,
                                                BlockListLimits limits = {});

  // Given an IPv4 UDP packet holding a DNS query: the answer packet when a
  // question names a custom host or a blocked name.
  std::optional<std::vector<uint8_t>> Handle(std::span<const uint8_t> packet) const;

  // Adds custom-host lines ("address name[,name...]").
  void ParseRules(const std::vector<std::string>& lines);

  // Adds the rules of one block-list body. Rules before an error stay.
  errs::Error ParseBlockList(std::string_view body);

  // Waits until the background loading has finished (tests, status).
  bool WaitLoaded(std::chrono::milliseconds limit) const;

  // The address text for a custom host, or "" (exposed for tests).
  std::string MatchRule(std::string_view name) const;
  bool IsBlockedDomain(std::string_view name) const;

 private:
  DnsHandle() = default;

  struct Tables {
    std::set<std::string, std::less<>> blockedWildcard;
    std::set<std::string, std::less<>> blockedExact;
    std::map<std::string, std::string, std::less<>> customHosts;
    std::vector<std::shared_ptr<re2::RE2>> blockedRegexRules;
  };
  std::shared_ptr<const Tables> Snapshot() const;
  void Swap(std::shared_ptr<const Tables> t);
  static errs::Error ParseInto(std::string_view body, Tables& t);
  void LoadBlockedDomainsFromURLs(BlockListLimits limits);

  std::vector<std::string> adblockURLs_;
  std::vector<std::string> dnsRule_;

  mutable std::mutex mu_;  // guards tables_ (the pointer) and writers
  std::shared_ptr<const Tables> tables_ = std::make_shared<Tables>();
  std::mutex writeMu_;     // one writer at a time builds the next tables

  mutable std::mutex loadMu_;
  mutable std::condition_variable loadCv_;
  bool loaded_ = false;
};

}  // namespace utils
