// Log-line shortening and de-duplication.
#include <gtest/gtest.h>

#include "app/utils/text/Text.h"

namespace {

TEST(ShortText, Table) {
  struct Case {
    QString in;
    int limit;
    QString out;
  };
  const Case cases[] = {
      {"failed  at https://127.0.0.2/cli/v2/x?a=1\n\tnow ", 220, "failed at <url> now"},
      {"SocketException: Failed host lookup: 'api1.example.test' (OS Error)", 220,
       "SocketException: Failed host lookup (OS Error)"},
      {QString(200, 'a'), 180, QString(180, 'a') + "..."},
      {QString(180, 'a'), 180, QString(180, 'a')},
      {"", 220, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::shortText(c.in, c.limit), c.out) << c.in.toStdString();
}

TEST(Dedupe, KeepsFirstSeenOrderAndDropsEmpty) {
  EXPECT_EQ(text::dedupe({"b", "", "a", "b", "c", "a"}), (QStringList{"b", "a", "c"}));
  EXPECT_EQ(text::shortId("0123456789abcdef"), "01234567");
}

}  // namespace
