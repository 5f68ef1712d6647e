/*
 * Checks the text functions behind the lists: splitting typed lines, judging single entries,
 * building records, and turning rules and DNS records into exchange texts and back. Nothing here
 * touches a database or an event loop. A rule is imported in two steps, as parseRuleImportData
 * decodes the text into an object and ruleRecordFromImport then maps and checks its members, while
 * parseDnsImportData does both at once. Built records are compared as exact JSON dumps, so the
 * order of members counts as well as their values.
 */
#include <gtest/gtest.h>

#include <QByteArray>

#include "app/modules/network/lists/ListTexts.h"

using namespace lists;

namespace {
QString b64(const std::string& s) { return QString::fromLatin1(QByteArray::fromStdString(s).toBase64()); }
}  // namespace

// Only \n separates and only empty pieces go: "a\n\n \nb" splits into a, nothing, a space and b,
// and the space stays. Lines are not trimmed, so a Windows line keeps its \r.
TEST(ListFormat, SplitsAtNewlinesKeepingLinesAsTyped) {
  struct Case {
    QString in;
    QStringList out;
  } cases[] = {
      {"", {}},
      {"\n\n", {}},
      {"a", {"a"}},
      {"a\n\n \nb", {"a", " ", "b"}},
      {"a\r\nb\n", {"a\r", "b"}},
      {"\n  x  \n", {"  x  "}},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.in), c.out) << c.in.toStdString();
}

TEST(ListRecords, EditorRecordsHaveTheirKeysInOrder) {
  // The JSON type keeps insertion order, so the dump fixes the order of the keys along with their
  // values.
  EXPECT_EQ(
      ruleRecordFromForm(0, "r", "", "", "", "", "").dump(),
      R"({"def":0,"ruleName":"r","ruleDesc":"","ruleForwardIp":[],"ruleForwardDomain":[],"ruleLetgoIp":[],"ruleLetgoDomain":[]})");
  EXPECT_EQ(dnsRecordFromForm("d", "", "1.2.3.4 a.com\n\n", "").dump(),
            R"({"name":"d","ip":"","host":["1.2.3.4 a.com"],"url":[]})");
}

TEST(ListEntries, WhatEntriesMayHold) {
  struct Case {
    const char* text;
    // One text is judged by all three functions, so a row also shows that the kinds do not
    // overlap: a bare address is an entry but no host line, and an address followed by a domain is
    // the reverse.
    bool entry, host, url;
  } cases[] = {
      {"10.0.0.0/8", true, false, false},
      {"1.2.3.4", true, false, false},
      {"1.2.3.4-1.2.3.9", true, false, false},
      {"1.2.3.9-1.2.3.4", false, false, false},
      {"1.2.3.4/33", false, false, false},
      {"2001:db8::/32", true, false, false},
      {"google.com", true, false, false},
      {"*.google.com", true, false, false},
      {"例え.jp", true, false, false},
      {"01.2.3.4", false, false, false},
      {"256.1.1.1", false, false, false},
      {" ", false, false, false},
      {"a b", false, false, false},
      {"x;rm -rf", false, false, false},
      {"-bad.com", false, false, false},
      {"1.2.3.4 a.com", false, true, false},
      {"1.2.3.4\t*.a.com,b.org", false, true, false},
      {"1.2.3.4", true, false, false},
      {"a.com 1.2.3.4", false, false, false},
      {"1.2.3.4 a.com,", false, false, false},
      {"https://lists.example.org/ads.txt", false, false, true},
      {"http://93.184.216.34/x", false, false, true},
      {"ftp://lists.example.org/ads.txt", false, false, false},
      {"http://127.0.0.1/x", false, false, false},
      {"http://localhost:8080/x", false, false, false},
      {"http://10.1.2.3/x", false, false, false},
      {"http://192.168.1.1/x", false, false, false},
      {"http://172.20.0.1/x", false, false, false},
      {"http://169.254.169.254/latest", false, false, false},
      {"http://[::1]/x", false, false, false},
      {"http://[fe80::1]/x", false, false, false},
      {"http://[fd00::1]/x", false, false, false},
      {"http://[::ffff:127.0.0.1]/x", false, false, false},
      {"http://0x7f.1/x", false, false, false},
      {"http://2130706433/x", false, false, false},
      {"http://user:pw@lists.example.org/x", false, false, false},
  };
  for (const auto& c : cases) {
    const QString s = QString::fromUtf8(c.text);
    EXPECT_EQ(isListEntry(s), c.entry) << c.text;
    EXPECT_EQ(isHostLine(s), c.host) << c.text;
    EXPECT_EQ(isBlockListUrl(s), c.url) << c.text;
  }
}

TEST(RuleExchange, ExportFormatTable) {
  auto item = [](const Json& def, const Json& content) {
    return Json{{"name", "办公"},
                {"type", 2},
                {"value", 7},
                {"def", def},
                {"dnsip", ""},
                {"host", ""},
                {"content", content},
                {"filterIp", {"10.0.0.0/8"}},
                {"lesgoIp", Json::array()},
                {"filterDomain", {"a.com"}},
                {"lesgoDomain", Json::array()}};
  };
  struct Case {
    Json item;
    // The expected payload before encoding: 9999 is written as "all" and 9998 as "ext", while 0
    // stays a number.
    std::string json;
  } cases[] = {
      {item(9999, nullptr),
       R"({"name":"办公","type":2,"value":7,"def":"all","dnsip":"","host":"","content":null,"filterIp":["10.0.0.0/8"],"lesgoIp":[],"filterDomain":["a.com"],"lesgoDomain":[]})"},
      {item(9998, "d"),
       R"({"name":"办公","type":2,"value":7,"def":"ext","dnsip":"","host":"","content":"d","filterIp":["10.0.0.0/8"],"lesgoIp":[],"filterDomain":["a.com"],"lesgoDomain":[]})"},
      {item(0, "d"),
       R"({"name":"办公","type":2,"value":7,"def":0,"dnsip":"","host":"","content":"d","filterIp":["10.0.0.0/8"],"lesgoIp":[],"filterDomain":["a.com"],"lesgoDomain":[]})"},
  };
  for (const auto& c : cases) {
    const Json before = c.item;
    EXPECT_EQ(exportRuleText(c.item), "Rules:" + b64(c.json));
    EXPECT_EQ(c.item, before) << "the list entry keeps its numeric def";
  }
  EXPECT_EQ(exportDnsText(Json{{"name", "d"}, {"ip", ""}, {"host", Json::array()}, {"url", Json::array()}}),
            "Dns:" + b64(R"({"name":"d","ip":"","host":[],"url":[]})"));
}

TEST(RuleExchange, PrefixesCaseAndLenientBase64) {
  // The name r?> starts at byte 9, a three-byte boundary, and encodes to cj8+; the 49 bytes in all
  // end in ==. The URL-safe, unpadded variant made below therefore differs from the standard one
  // in both respects.
  const std::string json = R"({"name":"r?>","def":"all","filterIp":["1.2.3.4"]})";
  QString std64 = b64(json);
  ASSERT_TRUE(std64.contains('+') || std64.contains('/') || std64.contains('=')) << std64.toStdString();
  QString urlSafe = std64;
  urlSafe.replace('+', '-').replace('/', '_');
  while (urlSafe.endsWith('=')) urlSafe.chop(1);
  QString broken = std64;
  // The second position counts the newline already put in, so the breaks fall after characters 4
  // and 8 of the original payload.
  broken.insert(4, "\n").insert(9, " \t\r\n");
  // The prefix may be missing, may be in upper, lower or mixed case, and may stand before plain
  // JSON as well as base64; a leading byte order mark and outer whitespace are skipped.
  const QString cases[] = {
      "Rules:" + std64,
      "rules:" + std64,
      "RULES:" + std64,
      "BrimoRules:" + std64,
      "bRiMoRuLeS:" + std64,
      "sorvirules:" + std64,
      "  \n Rules:  " + std64 + " \n",
      QString(QChar(0xFEFF)) + "Rules:" + std64,
      std64,
      urlSafe,
      "Rules:" + urlSafe,
      broken,
      QString::fromStdString(json),
      "Rules:" + QString::fromStdString(json),
  };
  for (const QString& c : cases) {
    const Decoded d = parseRuleImportData(c);
    ASSERT_TRUE(d.value) << c.toStdString() << ": " << d.error.toStdString();
    EXPECT_EQ((*d.value)["name"], "r?>");
  }
}

TEST(RuleExchange, ParseFailuresCarryFixedTexts) {
  struct Case {
    QString in;
    const char* error;
  } cases[] = {
      {"", "empty rule import data"},
      {QString(QChar(0xFEFF)) + "  ", "empty rule import data"},
      {"Rules:   ", "empty rule import payload"},
      {"[1,2]", "rule import payload is not an object"},
      {"Rules:" + b64("[1]"), "rule import payload is not an object"},
      {R"({"name":"  "})", "rule import name is empty"},
      {R"({"name":null})", "rule import name is empty"},
      {R"({"def":0})", "rule import name is empty"},
      {"{not json", "invalid JSON"},
      {"Rules:%%%%", "invalid base64"},
      {"Rules:" + QString::fromLatin1(QByteArray("\xff\xfe{}", 4).toBase64()), "invalid UTF-8"},
  };
  // The last case is valid base64 and fails only after decoding, as the bytes ff fe cannot begin
  // UTF-8 text.
  for (const auto& c : cases) {
    const Decoded d = parseRuleImportData(c.in);
    EXPECT_FALSE(d.value) << c.in.toStdString();
    EXPECT_EQ(d.error, c.error) << c.in.toStdString();
  }
}

TEST(RuleExchange, ImportRecordMapsMembersAndRefusesWrongTypes) {
  // filterIp and filterDomain become ruleForwardIp and ruleForwardDomain, and the lesgo pair
  // becomes the ruleLetgo pair; type, value and extra are left behind.
  const Json full = Json::parse(
      R"({"name":"r","type":2,"value":3,"def":"ext","dnsip":"1.1.1.1","host":"h","content":null,
          "filterIp":["1.2.3.0/24"],"lesgoIp":[],"filterDomain":["*.a.com"],"lesgoDomain":["b.org"],"extra":1})");
  const Decoded r = ruleRecordFromImport(full);
  ASSERT_TRUE(r.value) << r.error.toStdString();
  EXPECT_EQ(
      r.value->dump(),
      R"({"def":9998,"ruleName":"r","dnsip":"1.1.1.1","host":"h","ruleDesc":null,"ruleForwardIp":["1.2.3.0/24"],"ruleForwardDomain":["*.a.com"],"ruleLetgoIp":[],"ruleLetgoDomain":["b.org"]})");

  // The number 9999 is not taken over: an exchange text says "all" for it, and the bare number
  // ends as 0 here. Missing scalars become null, missing lists become empty arrays.
  const Decoded minimal = ruleRecordFromImport(Json{{"name", "m"}, {"def", 9999}});
  ASSERT_TRUE(minimal.value);
  EXPECT_EQ(
      minimal.value->dump(),
      R"({"def":0,"ruleName":"m","dnsip":null,"host":null,"ruleDesc":null,"ruleForwardIp":[],"ruleForwardDomain":[],"ruleLetgoIp":[],"ruleLetgoDomain":[]})");

  const char* refused[] = {
      R"({"name":5})",
      R"({"name":"r","dnsip":"8.8.8.8.8"})",
      R"({"name":"r","dnsip":"dns.google"})",
      R"({"name":"r","dnsip":7})",
      R"({"name":"r","content":{"a":1}})",
      R"({"name":"r","host":[1]})",
      R"({"name":"r","filterIp":"1.2.3.4"})",
      R"({"name":"r","filterIp":[1]})",
      R"({"name":"r","lesgoDomain":["a.com; drop"]})",
      R"({"name":"r","filterDomain":[" "]})",
  };
  for (const char* t : refused) {
    const Decoded d = ruleRecordFromImport(Json::parse(t));
    EXPECT_FALSE(d.value) << t;
    EXPECT_FALSE(d.error.isEmpty()) << t;
  }
}

TEST(DnsExchange, ImportForms) {
  // The extra member x must survive: DNS objects are kept as they came, unlike rules, which are
  // rebuilt member by member.
  const std::string obj =
      R"({"name":"d","ip":"9.9.9.9","host":["1.2.3.4 a.com"],"url":["https://l.example.org/a"],"x":1})";
  for (const QString& in : {"Dns:" + b64(obj), "BrimoDns:" + b64(obj), "SorviDns:" + b64(obj),
                            "  Dns:" + b64(obj), QString::fromStdString(obj),
                            // a copied line often brings its line break along
                            "Dns:" + b64(obj) + "\n", "Dns:" + b64(obj) + "\r\n"}) {
    const Decoded d = parseDnsImportData(in);
    ASSERT_TRUE(d.value) << in.toStdString() << d.error.toStdString();
    EXPECT_EQ(d.value->dump(), obj) << "stored whole";
  }
  // The decoder needs the name to be a string but accepts an empty one, which the editor's saveDns
  // refuses.
  EXPECT_TRUE(parseDnsImportData(R"({"name":""})").value) << "an empty name is stored";
  struct Case {
    // Member contents are checked here too: 1.1.1 is no full address, a.com lacks the address a
    // host line needs, and file: is no scheme for a list URL.
    QString in;
  } refused[] = {
      {"dns:" + b64(obj)},  // the marker is case-sensitive: the rest is not JSON
      {"Dns:%%"},
      {"Dns:" + QString::fromLatin1(QByteArray("\xff{}", 3).toBase64())},
      {"[]"},
      {R"({"ip":"1.1.1.1"})"},
      {R"({"name":3})"},
      {R"({"name":"d","ip":["x"]})"},
      {R"({"name":"d","ip":"1.1.1"})"},
      {R"({"name":"d","host":"1.2.3.4 a.com"})"},
      {R"({"name":"d","host":["a.com"]})"},
      {R"({"name":"d","url":["file:///etc/passwd"]})"},
      {R"({"name":"d","url":["http://127.0.0.1:9/x"]})"},
      {R"({"name":"d","url":["http://192.168.0.1/x"]})"},
      {R"({"name":"d","url":[5]})"},
  };
  for (const auto& c : refused) EXPECT_FALSE(parseDnsImportData(c.in).value) << c.in.toStdString();
}
