// Frames made by the client must decode with the core's own decoder. The
// decoder is linked when the core is part of the build; the Python check in
// ciphers_test covers builds without it.
#include <gtest/gtest.h>

#include <QByteArray>
#include <string>

#include "app/config/Settings.h"
#include "app/utils/encrtpt/Encrypt.h"

#ifdef BRIMO_HAVE_CTLFRAME
#include "pkg/ctlframe/control_frame.h"
#endif

using encrtpt::Encrypt;
using Json = nlohmann::ordered_json;

TEST(ControlFrame, CoreDecoderReadsClientFrames) {
#ifndef BRIMO_HAVE_CTLFRAME
  GTEST_SKIP() << "the core's frame decoder is not part of this build";
#else
  const std::string pass = "730648192qwtvnpzrxmly";
  qputenv(conf::kControlPassphrase.name, QByteArray::fromStdString(pass));
  struct Case {
    std::string event;
    Json data;
  };
  const Case cases[] = {
      {"ping", 1767225600123},
      {"stop", nullptr},
      {"getstate", ""},
      {"start",
       Json{{"Addr", "wss://127.0.0.1:8443/t"}, {"name", "东京 01"}, {"rules", Json::array({"10.0.0.0/8"})}}},
      {"uilog", Json{{"level", "INFO"}, {"message", std::string(40, 'x') + " \"quoted\" <tag> &"}}},
  };
  for (const Case& c : cases) {
    const std::string frame = Encrypt::controlFrame(c.event, c.data).toStdString();
    std::optional<std::string> plain = utils::Ase256DecodeWith(frame, pass);
    ASSERT_TRUE(plain) << c.event;
    Json got = Json::parse(*plain);
    EXPECT_EQ(got["event"], c.event);
    EXPECT_EQ(got["data"], c.data) << *plain;
    // And the other way: the core's encoder gives the very same text.
    EXPECT_EQ(utils::Ase256EncodeWith(*plain, pass), frame) << c.event;
  }
  qunsetenv(conf::kControlPassphrase.name);
#endif
}
