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
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errs.h"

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

// Bounds on the expression ("/re/") rules of one filter, all its lists
// together: a list that would pass one is refused whole. Every query runs
// all expressions in one pass, so these bound each query's cost as well.
inline constexpr size_t kMaxExpressionRules = 2000;
inline constexpr size_t kMaxExpressionBytes = 128 * 1024;  // pattern texts summed
inline constexpr int64_t kMaxExpressionMemory = 8 << 20;   // compiled, in bytes (RE2's own default)

// Fetches url with HTTP(S) GET within the limits; the body on status 200.
// Refuses non-HTTP(S) URLs and the core's own control endpoint. A stop
// ends the download at once (its error then reads "... stopped").
errs::Result<std::string> FetchBlockList(const std::string& url, const BlockListLimits& limits,
                                         std::stop_token stop = {});

class DnsHandle : public std::enable_shared_from_this<DnsHandle> {
 public:
  ~DnsHandle();
  DnsHandle(const DnsHandle&) = delete;
  DnsHandle& operator=(const DnsHandle&) = delete;

  // Reads the custom-host lines at once; loads the block lists on a
  // background thread and returns without waiting for it. Dropping the
  // filter stops that download and joins the thread.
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

  struct RegexSet;  // the expression rules compiled together
  struct Tables {
    std::set<std::string, std::less<>> blockedWildcard;
    std::set<std::string, std::less<>> blockedExact;
    std::map<std::string, std::string, std::less<>> customHosts;
    std::vector<std::string> blockedRegexRules;  // the texts that compiled, in the order read
    size_t regexBytes = 0;
    std::shared_ptr<const RegexSet> regex;  // none while there are no rules
  };
  std::shared_ptr<const Tables> Snapshot() const;
  void Swap(std::shared_ptr<const Tables> t);
  // An error of the list's content; refused: the whole list is dropped.
  static errs::Error ParseInto(std::string_view body, Tables& t, bool* refused);
  void LoadBlockedDomainsFromURLs(BlockListLimits limits, std::stop_token stop);

  std::vector<std::string> adblockURLs_;
  std::vector<std::string> dnsRule_;

  mutable std::mutex mu_;  // guards tables_ (the pointer) and writers
  std::shared_ptr<const Tables> tables_ = std::make_shared<Tables>();
  std::mutex writeMu_;  // one writer at a time builds the next tables

  mutable std::mutex loadMu_;
  mutable std::condition_variable loadCv_;
  bool loaded_ = false;

  std::jthread loader_;  // last: stopped and joined before the rest goes
};

}  // namespace utils
