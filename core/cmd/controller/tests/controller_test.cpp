#include <gtest/gtest.h>

#include "cmd/controller/http_server.h"

namespace {

TEST(ControlEndpoint, OnlyRequestsForThisEndpointAreServed) {
  struct Case {
    std::string host;
    std::optional<std::string> origin, fetch_site;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:35999", {}, {}, true},
      {"LOCALHOST:35999", {}, {}, true},
      {"127.0.0.1:35999", "http://127.0.0.1:35999", "same-origin", true},
      {"localhost:35999", "http://localhost:35999", "none", true},
      {"127.0.0.1", {}, {}, false},                         // no port
      {"evil.example:35999", {}, {}, false},                // DNS rebinding
      {"", {}, {}, false},
      {"127.0.0.1:35999", "http://evil.example", {}, false},
      {"127.0.0.1:35999", "null", {}, false},
      {"127.0.0.1:35999", {}, "cross-site", false},
      {"127.0.0.1:35999", {}, "same-site", false},
      {"127.0.0.1:36000", {}, {}, false},
  };
  for (const auto& c : cases) {
    controller::RequestOrigin r{c.host,
                                c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt,
                                c.fetch_site ? std::optional<std::string_view>(*c.fetch_site) : std::nullopt};
    EXPECT_EQ(controller::RequestAllowed(r, 35999), c.allowed) << c.host << " " << c.origin.value_or("-") << " "
                                                               << c.fetch_site.value_or("-");
  }
  EXPECT_EQ(std::string(controller::kForbiddenPage).size(), 161u);
}

}  // namespace
