/*
 * Decides whether an address belongs to China from the country code in a MaxMind database.
 * InitGeoIP maps the file and hands the handle to Db, which closes it on destruction.
 * IsChinaIPText turns text into raw bytes for IsChinaIP. With no database open, or when a lookup
 * fails, the answer is false.
 */
#include "pkg/geoip/geoip.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace ip {

struct Ipaatr::Db {
  MMDB_s mmdb{};
  ~Db() { MMDB_close(&mmdb); }
};

Ipaatr::Ipaatr() = default;
Ipaatr::~Ipaatr() = default;

errs::Error Ipaatr::InitGeoIP(const std::string& path) {
  // The old database goes first, so a failed open leaves none.
  db_.reset();
  MMDB_s mmdb{};
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &mmdb);
  if (rc != MMDB_SUCCESS) {
    std::string cause = MMDB_strerror(rc);
    if (rc == MMDB_IO_ERROR) cause += std::string(": ") + std::strerror(errno);
    return errs::Error("無法開啟 GeoIP 資料庫: " + cause);
  }
  // Db is created only after a successful open, because its destructor closes the handle.
  auto db = std::make_unique<Db>();
  db->mmdb = mmdb;
  db_ = std::move(db);
  return {};
}

bool Ipaatr::IsChinaIP(std::span<const uint8_t> addr) const {
  if (!db_) return false;
  sockaddr_storage ss{};
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (addr.size() == 16 && std::memcmp(addr.data(), kMapped, 12) == 0) addr = addr.subspan(12);
  if (addr.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, addr.data(), 4);
  } else if (addr.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, addr.data(), 16);
  } else {
    return false;
  }
  int mmdbErr = 0;
  MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&db_->mmdb, reinterpret_cast<sockaddr*>(&ss), &mmdbErr);
  if (mmdbErr != MMDB_SUCCESS || !res.found_entry) return false;
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&res.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS) return false;
  // The library's string is not zero-terminated, so its size is checked before comparing.
  return data.has_data && data.type == MMDB_DATA_TYPE_UTF8_STRING && data.data_size == 2 &&
         std::memcmp(data.utf8_string, "CN", 2) == 0;
}

bool Ipaatr::IsChinaIPText(std::string_view text) const {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return IsChinaIP(std::span<const uint8_t>(buf, 4));
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return IsChinaIP(std::span<const uint8_t>(buf, 16));
  return false;
}

}  // namespace ip
