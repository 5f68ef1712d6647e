// Both alphabets, with and without padding; the strict decoder's error
// positions; the prefix decoder stopping at the first bad group.
#include "base/base64.h"

#include <gtest/gtest.h>

namespace {

using base64::Alphabet;

// Inputs of one, two and three bytes cover each tail length. The bytes \xfb\xff begin with the
// digits 62 and 63, the two places where the alphabets differ.
TEST(Base64Test, EncodeForms) {
  struct Case {
    std::string_view in;
    Alphabet a;
    bool pad;
    const char* want;
  };
  const Case cases[] = {
      {"", Alphabet::kStd, true, ""},
      {"f", Alphabet::kStd, true, "Zg=="},
      {"fo", Alphabet::kStd, true, "Zm8="},
      {"foo", Alphabet::kStd, true, "Zm9v"},
      {"\xfb\xff", Alphabet::kStd, true, "+/8="},
      {"\xfb\xff", Alphabet::kUrl, false, "-_8"},
      {"\xfb\xff\xfe\x01", Alphabet::kUrl, false, "-__-AQ"},
  };
  for (auto& c : cases) EXPECT_EQ(base64::Encode(c.in, c.a, c.pad), c.want) << c.want;
}

TEST(Base64Test, StrictDecode) {
  struct Case {
    std::string_view in;
    Alphabet a;
    bool padded;
    const char* want;
    // Null when decoding must succeed; otherwise the exact error text, offset included.
    const char* err;
  };
  // The offset is not always that of the last character read: "Zg=x" names the '=' at 2 that lacks
  // its partner, not the x at 3. "Zm8=" and "Zm9=" end in the digits 60 and 61, which differ only
  // in the low two bits that no byte uses, so both give "fo".
  const Case cases[] = {
      {"Zm9v", Alphabet::kStd, true, "foo", nullptr},
      {"Zm8=", Alphabet::kStd, true, "fo", nullptr},
      {"Zm\r\n8=", Alphabet::kStd, true, "fo", nullptr},  // line breaks skipped
      {"Zm9", Alphabet::kStd, false, "fo", nullptr},
      {"Zm9=", Alphabet::kStd, true, "fo", nullptr},  // unused trailing bits ignored
      {"Zm9", Alphabet::kStd, true, nullptr, "illegal base64 data at input byte 0"},
      {"Zm8=", Alphabet::kStd, false, nullptr, "illegal base64 data at input byte 3"},
      {"-_8", Alphabet::kStd, false, nullptr, "illegal base64 data at input byte 0"},
      {"-_8", Alphabet::kUrl, false, "\xfb\xff", nullptr},
      {"Zg==Zg==", Alphabet::kStd, true, nullptr, "illegal base64 data at input byte 4"},
      {"Zg=x", Alphabet::kStd, true, nullptr, "illegal base64 data at input byte 2"},
      {"Z===", Alphabet::kStd, true, nullptr, "illegal base64 data at input byte 1"},
      {"Z", Alphabet::kUrl, false, nullptr, "illegal base64 data at input byte 0"},
  };
  for (auto& c : cases) {
    auto r = base64::Decode(c.in, c.a, c.padded);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    } else {
      // ASSERT rather than EXPECT: going on to *r while it holds an error would throw from
      // std::get.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// Bytes come out group by group: in "Zm9v-_8A" the first four characters give "foo", and the '-'
// then spoils the whole second group, although its last two characters are in the alphabet.
TEST(Base64Test, PrefixDecodeKeepsCompleteGroups) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  const Case cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9v*mFy", "foo"},       // bad group: the groups before it
      {"Zm9vYg==Zm9v", "foob"},  // nothing after padding
      {"Zm9vYm", "foo"},         // an incomplete group is dropped
      {"Zm=v", ""},              // data after padding
      {"Zm9v-_8A", "foo"},       // URL-safe characters are bad here
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(base64::DecodePrefix(c.in), c.want) << c.in;
}

}  // namespace
