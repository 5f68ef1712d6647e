/*
 * Runs Windows command lines (netsh, route, ipconfig, reg through cmd and others) against the
 * modelled host and checks three things: whether the command failed, what it printed, and what
 * changed in the HostState. A command goes through Run and the cmds package, and the tests then
 * read the result back with state(). The model is shared by the whole process, so the table-driven
 * tests call host().Reset() before each entry. Faults put into the model make a command or an API
 * call fail or hang. One test also holds the API calls and their fallback commands to the same
 * final host state.
 */
#include "platform/commands.h"

#include <regex>

#include "pkg/cmds/cmds.h"
#include "platform/iphelper.h"
#include "platform/tests/test_host.h"

using namespace platform;
using namespace platform_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Fixture for the tests that need the modelled host. Commands are started through the same cmds
// entry point for success, failure and timeout, so a test sees an error and an output together, as
// a caller of that package does.
class CommandsTest : public HostTest {
 protected:
  // Runs a system program by bare name, as the core does.
  cmds::Output Run(const std::string& prog, std::vector<std::string> args, milliseconds limit = seconds(5)) {
    // The limit only matters to a command that hangs; CommandFaults passes 200 ms so that it does
    // not have to wait for the default of five seconds.
    return cmds::ExecuteCommandWithTimeout(limit, prog, args);
  }
};

// Each command line: its exit, a part of its output, and the change it makes.
TEST_F(CommandsTest, CommandLinesChangeTheModel) {
  using Check = std::function<void(const HostState&)>;
  // One row of the table. Rows do not build on each other: the firewall delete row expects "No
  // rules match" although the row before it added that very rule, because the host is reset in
  // between.
  struct Case {
    std::string prog;
    std::vector<std::string> args;
    // Compared with the absence of an error, so false means that the command has to fail, not
    // merely that it may.
    bool ok;
    // A part of the output, searched for anywhere in it. An empty string is found in every output,
    // so such a row leaves the text unchecked.
    std::string out;
    // Looks at the host after the command; nullptr skips it. It returns void because gtest's
    // ASSERT macros need that, and a failed ASSERT inside leaves only this function, so the loop
    // goes on to the next row.
    Check check;
  };
  // The interface name contains blanks but needs no quotes here, since it travels as one element
  // of the argument list and is not split again. Only the "cmd /C" rows pass a whole line that has
  // to be split.
  const std::string lo = "interface=Loopback Pseudo-Interface 1";
  const std::vector<Case> cases = {
      {"netsh",
       {"interface", "ip", "set", "address", "name=Local Area Connection", "source=static", "addr=10.8.0.2",
        "gateway=none"},
       true,
       "Ok.",
       [](const HostState& s) {
         // The size is asserted before element 0 is read, so an empty list ends the check instead
         // of reading out of bounds.
         ASSERT_EQ(s.ByIndex(kTap)->addrs.size(), 1u);
         EXPECT_EQ(s.ByIndex(kTap)->addrs[0].addr.String(), "10.8.0.2");
         EXPECT_EQ(s.ByIndex(kTap)->addrs[0].prefixLen, 8);  // no mask given: the class mask
       }},
      {"netsh",
       {"interface", "ip", "set", "address", "name=Nope", "source=static", "addr=10.8.0.2", "gateway=none"},
       false,
       "syntax is incorrect",
       nullptr},
      {"netsh",
       {"interface", "ipv4", "set", "dnsservers", "name=Ethernet", "source=static", "address=11.11.11.53",
        "register=none", "validate=no"},
       true,
       "",
       [](const HostState& s) {
         // The whole list is compared, so the static server must have replaced the one from DHCP
         // and not been appended to it.
         EXPECT_EQ(s.ByIndex(kEth)->dnsServers, std::vector<std::string>{"11.11.11.53"});
         EXPECT_EQ(s.ByIndex(kEth)->dnsSource, "static");
         EXPECT_FALSE(s.ByIndex(kEth)->dnsRegister);
       }},
      {"netsh",
       {"interface", "ipv4", "set", "dnsservers", "name=Ethernet", "source=dhcp"},
       true,
       "",
       [](const HostState& s) {
         // A fresh host already uses DHCP with this server, so this row shows that the command is
         // accepted and keeps it. The way back from a static server is covered in
         // FirewallRulePrefixPoliciesAndDhcpDns.
         EXPECT_EQ(s.ByIndex(kEth)->dnsServers, std::vector<std::string>{"192.168.1.1"});
       }},
      {"netsh",
       {"interface", "ipv4", "set", "interface", "interface=Ethernet", "metric=20"},
       true,
       "",
       [](const HostState& s) {
         EXPECT_EQ(s.ByIndex(kEth)->v4.metric, 20u);
         // A fixed metric has to switch the automatic one off as well, or the 20 would not be the
         // value in force.
         EXPECT_FALSE(s.ByIndex(kEth)->v4.automaticMetric);
       }},
      {"netsh",
       {"interface", "ip", "add", "route", "prefix=1.2.3.4/32", "interface=Ethernet", "metric=5",
        "store=active", "nexthop=192.168.1.1"},
       true,
       "Ok.",
       [](const HostState& s) { EXPECT_EQ(s.routes.back().metric, 5u); }},
      {"netsh",
       {"interface", "ip", "add", "route", "prefix=0.0.0.0/0", "interface=Ethernet", "store=active",
        "nexthop=192.168.1.1"},
       false,
       "already exists",
       nullptr},
      {"netsh",
       {"interface", "ip", "add", "route", "prefix=", "interface=Ethernet", "store=active",
        "nexthop=192.168.1.1"},
       false,
       "parameter is incorrect",
       nullptr},
      {"netsh",
       {"interface", "ip", "add", "route", "prefix=10.1.2.3/24", "interface=Ethernet", "store=active",
        "nexthop=192.168.1.1"},
       false,
       "parameter is incorrect",
       nullptr},
      {"netsh",
       {"interface", "ip", "delete", "route", "prefix=0.0.0.0/0", "interface=Ethernet",
        "nexthop=192.168.1.1"},
       true,
       "Ok.",
       [](const HostState& s) { EXPECT_EQ(s.BestRoute(*IpAddr::Parse("8.8.8.8")), nullptr); }},
      {"netsh",
       {"interface", "ip", "delete", "route", "prefix=9.9.9.0/24", "interface=Ethernet",
        "nexthop=192.168.1.1"},
       false,
       "Element not found",
       nullptr},
      {"netsh",
       {"interface", "ipv6", "add", "route", "::/0", lo, "metric=1"},
       true,
       "Ok.",
       [](const HostState& s) {
         // A new route is expected at the end of the list, which is why the route rows look at
         // routes.back() instead of searching.
         EXPECT_EQ(s.routes.back().dest.String(), "::/0");
         EXPECT_EQ(s.routes.back().ifIndex, kLo);
         EXPECT_EQ(s.routes.back().metric, 1u);
       }},
      {"netsh", {"interface", "ipv6", "delete", "route", "::/1", lo}, false, "Element not found", nullptr},
      {"netsh",
       {"interface", "ipv6", "set", "teredo", "disabled"},
       true,
       "",
       [](const HostState& s) { EXPECT_EQ(s.teredo, "disabled"); }},
      {"netsh",
       {"interface", "6to4", "set", "state", "state=disabled"},
       true,
       "",
       [](const HostState& s) { EXPECT_EQ(s.sixToFour, "disabled"); }},
      {"netsh",
       {"interface", "isatap", "set", "state", "state=disabled"},
       true,
       "",
       [](const HostState& s) { EXPECT_EQ(s.isatap, "disabled"); }},
      {"netsh",
       {"interface", "ipv6", "set", "privacy", "disabled"},
       true,
       "",
       [](const HostState& s) { EXPECT_EQ(s.privacy, "disabled"); }},
      {"netsh",
       {"interface", "ipv6", "set", "prefixpolicy", "::ffff:0:0/96", "100", "4"},
       true,
       "",
       [](const HostState& s) {
         // The prefix is in the table from the start with precedence 35 and label 4, so the
         // command has to update that entry. The 100 proves the change; the label stays 4.
         auto p = std::find_if(s.prefixPolicies.begin(), s.prefixPolicies.end(), [](const PrefixPolicy& p) {
           return p.prefix == *IpPrefix::Parse("::ffff:0:0/96");
         });
         // The iterator must be checked before it is used below, as dereferencing end() is
         // undefined.
         ASSERT_NE(p, s.prefixPolicies.end());
         EXPECT_EQ(p->precedence, 100u);
         EXPECT_EQ(p->label, 4u);
       }},
      {"netsh",
       {"interface", "ipv6", "delete", "prefixpolicy", "::ffff:0:0/96"},
       true,
       "",
       [](const HostState& s) { EXPECT_EQ(s.prefixPolicies.size(), 8u); }},
      {"netsh",
       {"advfirewall", "firewall", "add", "rule", "name=BrimoVPN-Block-IPv6", "dir=out", "action=block",
        "remoteip=::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
       true,
       "Ok.",
       [](const HostState& s) {
         ASSERT_EQ(s.firewallRules.size(), 1u);
         EXPECT_EQ(s.firewallRules[0].dir, "out");
       }},
      {"netsh",
       {"advfirewall", "firewall", "delete", "rule", "name=BrimoVPN-Block-IPv6"},
       false,
       "No rules match",
       nullptr},
      {"netsh",
       {"interface", "ipv4", "show", "interfaces"},
       true,
       "  7          25        1500  connected     Ethernet",
       nullptr},
      {"netsh",
       {"interface", "ipv4", "show", "dnsservers", "name=Ethernet"},
       true,
       "DNS servers configured through DHCP:  192.168.1.1",
       nullptr},
      {"netsh",
       {"interface", "ipv4", "sho", "interfaces"},
       false,
       "The following command was not found",
       nullptr},
      {"route",
       {"delete", "*", "192.168.1.1"},
       true,
       "OK!",
       [](const HostState& s) { EXPECT_EQ(s.BestRoute(*IpAddr::Parse("8.8.8.8")), nullptr); }},
      {"route", {"delete", "203.0.113.7"}, false, "The route deletion failed: Element not found.", nullptr},
      {"route",
       {"add", "203.0.113.0", "mask", "255.255.255.0", "192.168.1.1", "metric", "5"},
       true,
       "OK!",
       [](const HostState& s) { EXPECT_EQ(s.routes.back().ifIndex, kEth); }},
      {"ipconfig",
       {"/flushdns"},
       true,
       "Successfully flushed the DNS Resolver Cache.",
       [](const HostState& s) { EXPECT_EQ(s.dnsFlushCount, 1u); }},
      {"ipconfig", {"/all"}, false, "The following command was not found", nullptr},
      {"cmd",
       {"/C",
        "reg add HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters /v IPEnableRouter /t REG_DWORD /d 1 /f"},
       true,
       "The operation completed successfully.",
       [](const HostState& s) {
         // at() throws when the value is missing, which gtest reports as a failure, whereas
         // operator[] could not be used on a const map.
         EXPECT_EQ(s.Key(kTcpipParametersKey)->values.at("IPEnableRouter").dword, 1u);
       }},
      {"cmd",
       {"/C", "reg query HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters /v IPEnableRouter"},
       true,
       "\r\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\r\n    IPEnableRouter    REG_DWORD    0x0\r\n",
       nullptr},
      {"cmd",
       {"/C", "reg query HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters /v Nope"},
       false,
       "unable to find",
       nullptr},
      {"cmd", {"/C", "netsh routing ip nat show global 2>nul"}, false, "not running", nullptr},
      {"cmd",
       {"/C", "netsh routing ip nat install"},
       true,
       "",
       [](const HostState& s) { EXPECT_TRUE(s.nat.installed); }},
      {"cmd", {"/C", "netsh routing ip nat add interface \"Ethernet\" full"}, false, "not running", nullptr},
      {"cmd", {"/C", "del C:\\x"}, false, "is not recognized", nullptr},
      {"taskkill", {"/F", "/T", "/PID", "1"}, false, "ERROR: The process \"1\" not found.", nullptr},
      {"powershell",
       {"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", "Get-Process"},
       false,
       "unrecognised PowerShell script",
       nullptr},
      {"C:\\Windows\\System32\\netsh.exe",
       {"wlan", "show"},
       false,
       "The following command was not found: netsh wlan show.",
       nullptr},
  };
  for (auto& c : cases) {
    // The joined command line labels any failure below, since all rows share the same few
    // assertions.
    std::string line = CommandKey(c.prog, c.args);
    SCOPED_TRACE(line);
    // Must come before the command: earlier rows delete the default route or change DNS, and later
    // ones expect the starting state.
    host().Reset();
    auto r = Run(c.prog, c.args);
    // The error is true when the command failed, hence the negation. The streamed text and output
    // show why a row went wrong.
    EXPECT_EQ(!r.err, c.ok) << r.err.Text() << " " << r.output;
    EXPECT_NE(r.output.find(c.out), std::string::npos) << r.output;
    if (c.check) c.check(state());
  }
}

// What the own-tunnel manager reads back: the firewall rule by name, the
// prefix policy table, and DNS back to DHCP with registration on again.
TEST_F(CommandsTest, FirewallRulePrefixPoliciesAndDhcpDns) {
  // Kept in a variable because the same query is made before and after the rule is added: first it
  // must fail, then succeed.
  const std::vector<std::string> show = {"advfirewall", "firewall", "show", "rule",
                                         "name=BrimoVPN-Block-IPv6"};
  // A query without a match counts as a failed command, not as an empty success, so a caller can
  // tell from the error alone that the rule is absent.
  auto none = Run("netsh", show);
  EXPECT_TRUE(none.err);
  EXPECT_NE(none.output.find("No rules match the specified criteria."), std::string::npos);
  ASSERT_FALSE(Run("netsh", {"advfirewall", "firewall", "add", "rule", "name=BrimoVPN-Block-IPv6", "dir=out",
                             "action=block", "remoteip=::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})
                   .err);
  auto one = Run("netsh", show);
  ASSERT_FALSE(one.err);
  // The padding between label and name is part of the expected text, so a change of column width
  // in the output breaks this test.
  EXPECT_NE(one.output.find("Rule Name:                            BrimoVPN-Block-IPv6"), std::string::npos);

  auto pol = Run("netsh", {"interface", "ipv6", "show", "prefixpolicies"});
  ASSERT_FALSE(pol.err);
  EXPECT_NE(pol.output.find("        35      4  ::ffff:0.0.0.0/96\r\n"), std::string::npos) << pol.output;

  ASSERT_FALSE(Run("netsh", {"interface", "ipv4", "set", "dnsservers", "name=Ethernet", "source=static",
                             "address=11.11.11.53", "register=none", "validate=no"})
                   .err);
  // Registration has to be seen off first; otherwise the check after the switch to DHCP would pass
  // even if that command never touched the flag.
  EXPECT_FALSE(state().ByIndex(kEth)->dnsRegister);
  ASSERT_FALSE(Run("netsh", {"interface", "ipv4", "set", "dnsservers", "name=Ethernet", "source=dhcp"}).err);
  EXPECT_TRUE(state().ByIndex(kEth)->dnsRegister);
  EXPECT_EQ(state().ByIndex(kEth)->dnsServers, std::vector<std::string>{"192.168.1.1"});
}

// Follows NAT through install, adding interfaces and uninstall without a reset in between, so the
// order of the commands matters: adding an interface before the install is refused, as the table
// above shows.
TEST_F(CommandsTest, NatLifecycleAndRegistryQuery) {
  ASSERT_FALSE(Run("cmd", {"/C", "netsh routing ip nat install"}).err);
  ASSERT_FALSE(Run("cmd", {"/C", "netsh routing ip nat add interface \"Local Area Connection\" full"}).err);
  ASSERT_FALSE(Run("cmd", {"/C", "netsh routing ip nat add interface \"Ethernet\" private"}).err);
  // Adding an interface that is already there fails, even with the same mode.
  EXPECT_TRUE(Run("cmd", {"/C", "netsh routing ip nat add interface \"Ethernet\" private"}).err);
  auto g = Run("cmd", {"/C", "netsh routing ip nat show global 2>nul"});
  EXPECT_FALSE(g.err);
  // Before the install this query fails with "not running", so the absence of that text marks NAT
  // as present.
  EXPECT_EQ(g.output.find("not running"), std::string::npos);
  EXPECT_EQ(state().nat.interfaces.at("Ethernet"), "private");
  ASSERT_FALSE(Run("cmd", {"/C", "netsh routing ip nat uninstall"}).err);
  // Uninstalling also drops the interfaces, so a later install does not find the old ones again.
  EXPECT_TRUE(state().nat.interfaces.empty());
  // The result is not looked at here, because the query that follows only finds 0x1 if the write
  // took effect; a fresh host answers 0x0.
  Run("cmd",
      {"/C",
       "reg add HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters /v IPEnableRouter /t REG_DWORD /d 1 /f"});
  EXPECT_NE(
      Run("cmd",
          {"/C", "reg query HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters /v IPEnableRouter"})
          .output.find("0x1"),
      std::string::npos);
}

// Compares whole lines, blanks and line ends included, because the output is read by pattern and
// not by field.
TEST_F(CommandsTest, RoutePrintHasTheWindowsLayout) {
  host().Modify([](HostState& s) {
    s.SetIPv4Address(kTap, *IpAddr::Parse("10.8.0.2"), 30);
    s.SetUp(kTap, true);
  });
  auto r = Run("route", {"print", "-4"});
  ASSERT_FALSE(r.err);
  EXPECT_NE(
      r.output.find(
          "Interface List\r\n  7...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection (7) I219-V\r\n"),
      std::string::npos)
      << r.output;
  // The loopback interface has no hardware address, so dots fill the place where the Ethernet line
  // shows its bytes.
  EXPECT_NE(r.output.find("  1...........................Software Loopback Interface 1\r\n"),
            std::string::npos);
  // The row must follow the header directly, so the default route is the first one listed. Its
  // metric of 25 equals the one that "show interfaces" prints for Ethernet.
  EXPECT_NE(
      r.output.find(
          "Active Routes:\r\nNetwork Destination        Netmask          Gateway       Interface  Metric\r\n"
          "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.100     25\r\n"),
      std::string::npos);
  EXPECT_NE(r.output.find("        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n"),
            std::string::npos);
  EXPECT_NE(r.output.find("         10.8.0.0  255.255.255.252         On-link          10.8.0.2    291\r\n"),
            std::string::npos);
  EXPECT_EQ(r.output.find("IPv6 Route Table"), std::string::npos);
  // The expression the core reads the gateway and local address with.
  std::regex re(".*?0.0.0.0.*?0.0.0.0.*?(([0-9]{1,3}[\\.]){3}[0-9]{1,3}).*?(([0-9]{1,3}[\\.]){3}[0-9]{1,3})");
  // The match keeps iterators into r.output, so that string has to stay alive and unchanged while
  // m is read.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, re));
  EXPECT_EQ(m[1].str(), "192.168.1.1");
  EXPECT_EQ(m[3].str(), "192.168.1.100");
  // Without -4 both families are printed.
  auto all = Run("route", {"print"});
  EXPECT_NE(all.output.find("IPv6 Route Table"), std::string::npos);
  EXPECT_NE(all.output.find("  1    331 ::1/128                  On-link\r\n"), std::string::npos)
      << all.output;
}

TEST_F(CommandsTest, CommandFaults) {
  // The fault names only the beginning of the command line, yet it applies to the longer command
  // run next, with its prefix, interface and metric.
  Inject(Exit("netsh interface ipv6 add route", 1, "The requested operation requires elevation."));
  auto r = Run("netsh", {"interface", "ipv6", "add", "route", "::/0", "interface=Loopback Pseudo-Interface 1",
                         "metric=1"});
  EXPECT_EQ(r.err.Text(), "exit status 1");
  EXPECT_EQ(r.output, "The requested operation requires elevation.");
  // Two is the number of IPv6 routes on the loopback interface beforehand; a failing command must
  // not leave a third.
  EXPECT_EQ(RoutesOn(kLo, kAfInet6).size(), 2u);  // nothing changed
  // Faults stay in the host state until removed, so the first is cleared before the next is set.
  host().Modify([](HostState& s) { s.faults.clear(); });
  Inject(Hang("route print"));
  auto start = std::chrono::steady_clock::now();
  auto h = Run("route", {"print"}, milliseconds(200));
  EXPECT_EQ(h.err.Text(), "timed out after 200ms");
  // The error text alone could come from an early return; the elapsed time shows that the command
  // really held on for the full limit. The steady clock is used because it does not jump when the
  // system time is set.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
}

// The API and its command fallback make the same change to the host.
TEST_F(CommandsTest, ApiAndCommandFallbackAgree) {
  // The DNS call identifies an interface by GUID, while the tests know Ethernet by its index, so
  // the index is turned into a LUID and that into the GUID.
  auto luidGuid = [] {
    NetLuid l;
    ConvertInterfaceIndexToLuid(kEth, &l);
    Guid g;
    ConvertInterfaceLuidToGuid(&l, &g);
    return g;
  };
  // One change made in two ways. The api function returns 0 on success and is called twice, once
  // to succeed and once to be refused, so it must build its arguments anew each time.
  struct Pair {
    const char* name;
    std::function<uint32_t()> api;
    std::string prog;
    std::vector<std::string> args;
  };
  const std::vector<Pair> pairs = {
      {"interface metric",
       [] {
         // Family and index select the row, and the Get call fills in the rest. Without it the Set
         // call would write this struct's defaults over settings that the test means to leave
         // alone.
         MibIpInterfaceRow r;
         r.family = kAfInet;
         r.interfaceIndex = kEth;
         GetIpInterfaceEntry(&r);
         r.useAutomaticMetric = false;
         r.metric = 20;
         return SetIpInterfaceEntry(&r);
       },
       "netsh",
       {"interface", "ipv4", "set", "interface", "interface=Ethernet", "metric=20"}},
      {"static DNS server",
       [&] {
         DnsInterfaceSettings st;
         st.version = 1;
         st.flags = 0x1A;
         st.nameServer = "11.11.11.53";
         return SetInterfaceDnsSettings(luidGuid(), &st);
       },
       "netsh",
       {"interface", "ipv4", "set", "dnsservers", "name=Ethernet", "source=static", "address=11.11.11.53",
        "register=none", "validate=no"}},
      {"rule route",
       [] {
         // The initialiser comes first because it would overwrite fields set before it. The netsh
         // line of this pair gives no metric, so the 256 here has to equal what the command
         // chooses by itself.
         MibIpForwardRow2 r;
         InitializeIpForwardEntry(&r);
         r.interfaceIndex = kEth;
         r.destinationPrefix.prefix = ToSockaddr(*IpAddr::Parse("1.0.0.0"));
         r.destinationPrefix.prefixLength = 8;
         r.nextHop = ToSockaddr(*IpAddr::Parse("192.168.1.1"));
         r.metric = 256;
         r.protocol = 3;
         return CreateIpForwardEntry2(&r);
       },
       "netsh",
       {"interface", "ip", "add", "route", "prefix=1.0.0.0/8", "interface=Ethernet", "store=active",
        "nexthop=192.168.1.1"}},
      {"IPv6 blackhole route",
       [] {
         MibIpForwardRow2 r;
         InitializeIpForwardEntry(&r);
         r.interfaceIndex = kLo;
         r.destinationPrefix.prefix = ToSockaddr(*IpAddr::Parse("8000::"));
         r.destinationPrefix.prefixLength = 1;
         // The command for this pair names no next hop, which corresponds to the unspecified
         // address "::" here.
         r.nextHop = ToSockaddr(IpAddr::Any(kAfInet6));
         r.metric = 1;
         r.protocol = 3;
         return CreateIpForwardEntry2(&r);
       },
       "netsh",
       {"interface", "ipv6", "add", "route", "8000::/1", "interface=Loopback Pseudo-Interface 1",
        "metric=1"}},
      {"routes via the gateway",
       [] {
         MibIpForwardTable2* t = nullptr;
         GetIpForwardTable2(kAfInet, &t);
         // The codes are OR-ed together, so a single failed delete is enough to make the result
         // nonzero. If no route matched, it would stay 0, and the check for a non-empty difference
         // would catch that.
         uint32_t rc = 0;
         for (auto& r : t->table)
           if (FromSockaddr(r.nextHop).String() == "192.168.1.1") rc |= DeleteIpForwardEntry2(&r);
         FreeMibTable(t);
         return rc;
       },
       "route",
       {"delete", "*", "192.168.1.1"}},
  };
  for (auto& p : pairs) {
    SCOPED_TRACE(p.name);
    host().Reset();
    // A copy of the starting state, needed to show that the API call changed something.
    HostState before = state();
    ASSERT_EQ(p.api(), 0u);
    HostState viaApi = state();
    // Guards the comparison at the end: if neither way did anything, the two states would agree
    // and prove nothing.
    ASSERT_FALSE(Diff(before, viaApi).empty());
    // The command has to start from the same state as the API call did, not from its result.
    host().Reset();
    // The API refuses; the fallback command must land on the same host state.
    host().Modify([](HostState& s) {
      // The four setters used by the pairs are made to return error 5. The calls that only read
      // stay usable, so the route pair still gets its table and fails at the delete.
      for (const char* fn : {"SetIpInterfaceEntry", "SetInterfaceDnsSettings", "CreateIpForwardEntry2",
                             "DeleteIpForwardEntry2"})
        s.faults.push_back(HostTest::Code(fn, 5));
    });
    EXPECT_NE(p.api(), 0u);
    auto r = Run(p.prog, p.args);
    ASSERT_FALSE(r.err) << r.output;
    // Faults are themselves part of HostState, and viaApi was taken while there were none, so they
    // are removed before the two states are compared.
    host().Modify([](HostState& s) { s.faults.clear(); });
    // Comparing with an empty list, rather than asking whether it is empty, makes a failure print
    // the differences.
    EXPECT_EQ(Diff(viaApi, state()), std::vector<std::string>{});
  }
}

// These functions work on strings alone, so the test does without the fixture and its host.
TEST(CommandLineTest, SplitsAsCmdDoes) {
  EXPECT_EQ(SplitCommandLine("netsh routing ip nat add interface \"Local Area Connection\" full"),
            (std::vector<std::string>{"netsh", "routing", "ip", "nat", "add", "interface",
                                      "Local Area Connection", "full"}));
  // Runs of blanks separate arguments and leave no empty ones behind, but a quoted empty string is
  // kept as an argument of its own.
  EXPECT_EQ(SplitCommandLine("  a   \"\"  b "), (std::vector<std::string>{"a", "", "b"}));
  // PowerShell lies in a subdirectory of System32, so its path cannot be formed by just appending
  // the name and ".exe" as for netsh.
  EXPECT_EQ(SystemProgramPath("powershell"),
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  // Case is ignored, as Windows does for paths, but the directory counts: the same file name under
  // C:\Temp is not taken for the system program.
  EXPECT_TRUE(IsSystemProgram("c:\\windows\\system32\\NETSH.EXE"));
  EXPECT_FALSE(IsSystemProgram("C:\\Temp\\netsh.exe"));
}

}  // namespace
