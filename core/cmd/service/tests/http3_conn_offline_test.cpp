// The HTTP/3 transport before any stream (no peer needed).
#include <gtest/gtest.h>

#include "cmd/service/http3_conn.h"

namespace {

// Before the first Connect the transport is closed: packets are dropped
// without counting, closing does nothing and nothing is notified.
TEST(Http3ConnOffline, TransportBeforeConnect) {
  auto c = service::Http3Conn::NewHttp3Conn(std::make_shared<encry::Gob>());
  int notified = 0;
  c->SetHandler(5, [&](packet::Packet, service::ServeConn&) { ++notified; });
  EXPECT_TRUE(c->IsClosed());
  EXPECT_EQ(c->String(), "<nil-h3conn>");
  for (int i = 0; i < 300; ++i) c->Send(packet::NewRequest(packet::kCmdHeartbeat, false, ""));
  EXPECT_EQ(c->Dropped(), 0u);
  EXPECT_FALSE(c->Close(true));
  c->StartProcess();  // no stream: the threads end at once
  EXPECT_EQ(c->GetUpDownBytes(), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(notified, 0);
}

}  // namespace
