/*
 * Checks country classification against small databases that a Perl script writes once for the
 * suite into a temporary directory named by process id. The tests share just that directory: each
 * one builds its own classifier and asks it about addresses given as text or raw bytes. They pin
 * down the exact match on the country code, the state after a failed open, and lookups on one
 * classifier from several threads. The suite setup has to succeed first, because the tests open
 * the files it writes.
 */
#include "pkg/geoip/geoip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/hostutils/tests/host_utils_test_support.h"

namespace {

namespace fs = std::filesystem;

// Databases written by testing/mmdb's script for this run.
class GeoIP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("hu_geoip_" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    for (const char* set : {"test", "dist"}) {
      // std::system runs a shell, so the paths are quoted to survive spaces in them.
      std::string cmd =
          "perl '" + hutest::SourceDir() + "/testing/mmdb/write_mmdb.pl' '" + Db(set) + "' " + set;
      int rc = std::system(cmd.c_str());
      // The exit status has a meaning only after a normal exit, so WIFEXITED is tested first; a
      // script killed by a signal fails here too.
      ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string Db(const std::string& set) { return (*dir_ / (set + ".mmdb")).string(); }
  static fs::path* dir_;
};
fs::path* GeoIP::dir_ = nullptr;

TEST_F(GeoIP, CountryCodeCNOnly) {
  ip::Ipaatr a;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the database opened.
  ASSERT_FALSE(a.InitGeoIP(Db("test")));
  const std::vector<std::pair<const char*, bool>> cases = {
      {"192.0.2.1", true},      {"192.0.2.255", true},      {"203.0.113.5", true},
      {"2001:db8:1::5", true},  {"::ffff:192.0.2.9", true},                        // mapped counts as IPv4
      {"198.51.100.1", false},  {"2001:db8:2::1", false},   {"192.0.3.1", false},  // US, JP, no record
      {"203.0.113.130", false},  // country without an ISO code
      {"203.0.113.200", false},  // "cn" is not "CN"
      {"100.64.0.1", false},     // only the registered country is CN
      {"2001:db8:3::1", false}, {"127.0.0.1", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(a.IsChinaIPText(text), want) << text;

  // Raw packet bytes as the packet pump passes them.
  uint8_t v4[4] = {192, 0, 2, 7};
  EXPECT_TRUE(a.IsChinaIP(v4, 4));
  // The first four bytes are a Chinese address, so a lookup that ignored the length would wrongly
  // say true.
  uint8_t odd[5] = {192, 0, 2, 7, 0};
  EXPECT_FALSE(a.IsChinaIP(odd, 5));
  EXPECT_FALSE(a.IsChinaIPText("not an address"));
}

TEST_F(GeoIP, InstalledDatabaseClassifiesTheDocumentedRanges) {
  ip::Ipaatr a;
  ASSERT_FALSE(a.InitGeoIP(Db("dist")));
  EXPECT_TRUE(a.IsChinaIPText("192.0.2.1"));
  EXPECT_TRUE(a.IsChinaIPText("2001:db8:1::1"));
  EXPECT_FALSE(a.IsChinaIPText("198.51.100.1"));
  EXPECT_FALSE(a.IsChinaIPText("203.0.113.200"));
}

TEST_F(GeoIP, WithoutADatabaseNothingIsChina) {
  ip::Ipaatr fresh;
  EXPECT_FALSE(fresh.IsChinaIPText("192.0.2.1"));

  // A failed open keeps no database, even when one was open before.
  ip::Ipaatr a;
  // A good database is opened first, so that the failures below have something to drop.
  ASSERT_FALSE(a.InitGeoIP(Db("test")));
  std::string garbage = (*dir_ / "garbage.mmdb").string();
  { std::ofstream(garbage) << "this is not a database"; }
  for (const std::string& bad : {garbage, (*dir_ / "missing.mmdb").string()}) {
    errs::Error err = a.InitGeoIP(bad);
    ASSERT_TRUE(err) << bad;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(err.Text().rfind("無法開啟 GeoIP 資料庫: ", 0), 0u) << err.Text();
    EXPECT_GT(err.Text().size(), std::string("無法開啟 GeoIP 資料庫: ").size());
    EXPECT_FALSE(a.HasDatabase());
    EXPECT_FALSE(a.IsChinaIPText("192.0.2.1"));
  }
}

TEST_F(GeoIP, LookupsFromManyThreads) {
  ip::Ipaatr a;
  ASSERT_FALSE(a.InitGeoIP(Db("test")));
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The cast wraps at 256, so 2000 rounds go through the last byte's whole range more than
        // seven times.
        uint8_t cn[4] = {192, 0, 2, uint8_t(i)};
        uint8_t us[4] = {198, 51, 100, uint8_t(i)};
        if (!a.IsChinaIP(cn, 4) || a.IsChinaIP(us, 4)) ++wrong;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
