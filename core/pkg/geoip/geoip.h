// GeoIP country classifier over a MaxMind DB country database
// ("brimo.mmdb" beside the core). Without a database every address is
// "not China", so traffic takes the default way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/errs.h"

namespace ip {

class Ipaatr {
 public:
  Ipaatr();
  ~Ipaatr();
  Ipaatr(const Ipaatr&) = delete;
  Ipaatr& operator=(const Ipaatr&) = delete;

  // Opens the database. On failure: "無法開啟 GeoIP 資料庫: <cause>", and the
  // classifier keeps no database (also when one was open before).
  errs::Error InitGeoIP(const std::string& path);

  // addr: 4 bytes (IPv4) or 16 bytes (IPv6; an IPv4-mapped address counts
  // as its IPv4 part). True exactly when the country ISO code is "CN".
  // Safe from many threads at once.
  bool IsChinaIP(std::span<const uint8_t> addr) const;
  bool IsChinaIP(const uint8_t* addr, size_t len) const {
    return IsChinaIP(std::span<const uint8_t>(addr, len));
  }
  // Address text (either family); a text that is no address gives false.
  bool IsChinaIPText(std::string_view addr) const;

  bool HasDatabase() const { return db_ != nullptr; }

 private:
  struct Db;
  std::unique_ptr<Db> db_;
};

inline std::shared_ptr<Ipaatr> NewIpaatr() { return std::make_shared<Ipaatr>(); }

}  // namespace ip
