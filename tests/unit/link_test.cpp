// The probes' parsers and the latency probe.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/process.h"
#include "support/loopback.h"
#include "vpn/link.h"
#include "vpn/ping.h"
#include "vpn/uplink.h"

namespace {

using namespace vesk::vpn;
using vesk::testing::haveIPv6Loopback;

// Tokens are compared whole, so "inet6", "inetx" and "xinet" do not match. The first "inet" with a
// token after it gives the address, and the second address of the macOS sample is ignored. With
// nothing but white space after "inet", or no "inet" at all, the result is empty.
TEST(Ifconfig, AddressIsTheTokenAfterInet) {
  struct Case {
    const char* output;
    const char* want;
  } cases[] = {
      // net-tools on Linux
      {"utun79: flags=4305<UP,POINTOPOINT,RUNNING,NOARP,MULTICAST>  mtu 1434\n"
       "        inet 10.201.0.50  netmask 255.255.255.255  destination 10.201.0.50\n",
       "10.201.0.50"},
      // macOS utun
      {"utun79: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n"
       "\tinet6 fe80::1%utun79 prefixlen 64 scopeid 0x15\n"
       "\tinet 10.201.0.50 --> 10.201.0.50 netmask 0xffffffff\n"
       "\tinet 10.201.0.51 --> 10.201.0.51 netmask 0xffffffff\n",
       "10.201.0.50"},
      // IPv6 only: "inet6" is not "inet"
      {"utun79: flags=8051<UP> mtu 1400\n\tinet6 fe80::1%utun79 prefixlen 64\n", ""},
      {"inetx 1.2.3.4 xinet 5.6.7.8 inet 9.9.9.9", "9.9.9.9"},
      {"flags inet", ""},
      {"flags inet \n\t ", ""},
      {"", ""},
      // Unicode white space separates tokens too (U+00A0, U+2003)
      {"inet\u00a01.2.3.4\u2003x", "1.2.3.4"},
      // an invalid byte is part of a token, not a separator
      {"inet\xff 1.2.3.4 inet 5.6.7.8", "5.6.7.8"},
  };
  for (const auto& c : cases) EXPECT_EQ(inetAddress(c.output), c.want) << c.output;
}

// `netstat -ibn -I utun79` on macOS: a utun has no link-level address, so
// its <Link#N> line has one token fewer than an Ethernet one.
constexpr const char* kHeader =
    "Name       Mtu   Network       Address            Ipkts Ierrs     Ibytes    Opkts Oerrs     Obytes  Coll\n";
// Ten tokens, against eleven on an Ethernet line that also shows an address. Counted from the
// right both layouts agree: received bytes are fifth and sent bytes second, here 567890 and
// 123456.
constexpr const char* kUtunLink = "utun79     1400  <Link#21>                          1234     0     567890     2345     0     123456     0\n";
constexpr const char* kUtunInet =
    "utun79     1400  10.201.0.50/32 10.201.0.50         1234     -     99     2345     -     98     -\n";

// A line qualifies when its first token is exactly the interface name, its third starts with
// "<Link#" and it has enough tokens: seven are too few, ten will do. Lines that do not qualify are
// passed over, but the first that does settles the result, good or bad. In the "dash" case a valid
// line follows and is still not used. Counts are plain unsigned 64-bit decimals, so a sign, a
// stray letter or a value one above UINT64_MAX gives no result.
TEST(NetstatCounters, FirstLinkLineOfTheInterfaceDecides) {
  struct Case {
    const char* name;
    std::string source;
    std::string iface;
    // Received bytes first, then sent bytes; no value means the parse must fail.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  } cases[] = {
      {"utun link line", std::string(kHeader) + kUtunLink + kUtunInet, "utun79", {{567890, 123456}}},
      {"address line before the link line is skipped", std::string(kHeader) + kUtunInet + kUtunLink, "utun79",
       {{567890, 123456}}},
      {"ethernet sample",
       "Name  Mtu   Network       Address            Ipkts Ierrs     Ibytes    Opkts Oerrs     Obytes  Coll\n"
       "en1   1500  <Link#5>      f8:1e:df:d9:2b:64 22184840     0 13047081883 29605843     0 6652036717     0\n"
       "en1   1500  192.168.3     192.168.3.4       22184840     - 13047081883 29605843     - 6652036717     -\n",
       "en1",
       {{13047081883ull, 6652036717ull}}},
      {"seven tokens are skipped", std::string("utun79 1400 <Link#21> 1 2 3 4\n") + kUtunLink, "utun79",
       {{567890, 123456}}},
      {"another interface is skipped", std::string("utun7 1400 <Link#20> 1 0 11 2 0 22 0\n") + kUtunLink, "utun79",
       {{567890, 123456}}},
      {"name must match exactly", kUtunLink, "UTUN79", std::nullopt},
      {"third token shorter than <Link#", "utun79 1400 <Link 1 0 11 2 0 22 0\n", "utun79", std::nullopt},
      {"bare <Link# qualifies", "utun79 1400 <Link# 1 0 11 2 0 22 0\n", "utun79", {{11, 22}}},
      {"tabs and CRLF", "utun79\t1400\t<Link#21>\t1\t0\t11\t2\t0\t22\t0\r\n", "utun79", {{11, 22}}},
      {"last line without a newline", "utun79 1400 <Link#21> 1 0 11 2 0 22 0", "utun79", {{11, 22}}},
      {"largest counts", "utun79 1400 <Link#21> 1 0 18446744073709551615 2 0 18446744073709551615 0\n", "utun79",
       {{UINT64_MAX, UINT64_MAX}}},
      // A qualifying line whose count is no number ends the parse.
      {"dash", std::string("utun79 1400 <Link#21> 1 0 - 2 0 22 0\n") + kUtunLink, "utun79", std::nullopt},
      {"sent count not a number", "utun79 1400 <Link#21> 1 0 11 2 0 2x 0\n", "utun79", std::nullopt},
      {"overflow", "utun79 1400 <Link#21> 1 0 18446744073709551616 2 0 22 0\n", "utun79", std::nullopt},
      {"sign", "utun79 1400 <Link#21> 1 0 +11 2 0 22 0\n", "utun79", std::nullopt},
      {"negative", "utun79 1400 <Link#21> 1 0 11 2 0 -22 0\n", "utun79", std::nullopt},
      {"header only", kHeader, "utun79", std::nullopt},
      {"empty", "", "utun79", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseCounters(c.source, c.iface);
    // An ASSERT leaves the test at once, so the lines below never dereference an empty result when
    // the two sides disagree.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // Both sides are empty here, as the case wants, and there are no counts to compare.
    if (!got) continue;
    EXPECT_EQ(got->rxBytes, c.want->first) << c.name;
    EXPECT_EQ(got->txBytes, c.want->second) << c.name;
    // The text carries nothing for this field, so parseCounters has to fill it in on its own
    // whenever it returns a result.
    EXPECT_TRUE(got->at.set) << c.name;
  }
}

TEST(NetstatCounters, LinesLongerThan64KiBEndTheReading) {
  // The length n leaves out the line feed, which is how the limit is counted: a line of exactly
  // kMaxCounterLine characters plus its line feed is still read.
  auto longLine = [](std::size_t n) { return std::string(n, 'x') + "\n"; };
  EXPECT_TRUE(parseCounters(longLine(kMaxCounterLine) + kUtunLink, "utun79"));
  // One character more and reading ends there, so the good line behind it is never reached and the
  // result is empty. The long line is not merely skipped.
  EXPECT_FALSE(parseCounters(longLine(kMaxCounterLine + 1) + kUtunLink, "utun79"));
  // Reading stops at the first qualifying line; what follows is not read.
  EXPECT_TRUE(parseCounters(kUtunLink + longLine(kMaxCounterLine + 1), "utun79"));
  // The qualifying line itself at the limit.
  std::string padded = "utun79 1400 <Link#21> 1 0 11 2 0 22 0";
  // Trailing spaces only separate tokens, so the padding brings the line to exactly
  // kMaxCounterLine characters without changing its counts.
  padded += std::string(kMaxCounterLine - padded.size(), ' ');
  EXPECT_TRUE(parseCounters(padded, "utun79"));
  // The counts are unchanged and stand at the start of the line, yet one space past the limit
  // rejects it, even with no line feed at the end.
  EXPECT_FALSE(parseCounters(padded + " ", "utun79"));
}

// The outer white space goes first, Unicode blanks included, then the port, then the brackets. For
// " [2001:db8::1]:443 " that leaves "[2001:db8::1]:443", then "[2001:db8::1]", then "2001:db8::1".
// Colons inside brackets belong to the address and do not start a port. The result can be empty,
// as for "[]:443", and pingHost answers 0 for an empty host.
TEST(Ping, TargetHostFromTheServerText) {
  struct Case {
    const char* server;
    const char* host;
  } cases[] = {
      {"vpn.example.com", "vpn.example.com"},
      {"vpn.example.com:443", "vpn.example.com"},
      {"  vpn.example.com:443\t", "vpn.example.com"},
      {"\u00a0vpn.example.com \n", "vpn.example.com"},
      {"10.0.0.1:8443", "10.0.0.1"},
      // No ping resolves a bracketed address, so the brackets go too.
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {" [2001:db8::1]:443 ", "2001:db8::1"},
      // A colon at the very start is not a port separator.
      {":443", ":443"},
      {"[]:443", ""},
      {"", ""},
      {" \t\n", ""},
  };
  // The quotes make blanks at the ends of the server text visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(pingTarget(c.server), c.host) << "'" << c.server << "'";
}

// The first "time=" decides, and the text from there to the next space or tab must be one finite
// number. So "time=abc ms time=3 ms" gives nothing instead of 3, "time= 2 ms" fails because the
// number does not follow at once, and 1e400 fails because it does not fit a double. The "time 0ms"
// in ping's summary has no equals sign and does not match. Zero and negative numbers are still
// returned as parsed.
TEST(Ping, TimeParsing) {
  struct Case {
    const char* output;
    std::optional<double> want;
  } cases[] = {
      {"PING 10.201.0.1 (10.201.0.1) 56(84) bytes of data.\n"
       "64 bytes from 10.201.0.1: icmp_seq=1 ttl=64 time=0.883 ms\n\n"
       "--- 10.201.0.1 ping statistics ---\n"
       "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n",
       0.883},
      {"64 bytes from 10.0.0.1: icmp_seq=0 ttl=64 time=12.345 ms\n", 12.345},
      {"time=7\tms", 7.0},
      {"time=42 ms time=1 ms", 42.0},
      {"time=0 ms", 0.0},
      {"time=-1 ms", -1.0},
      // no space or tab after the number
      {"time=1.5", std::nullopt},
      {"time=1.5\nms", std::nullopt},
      {"no reply here\n", std::nullopt},
      {"time= 2 ms", std::nullopt},
      {"time=abc ms", std::nullopt},
      {"time=<1 ms", std::nullopt},
      {"time=1.5ms x", std::nullopt},
      {"time=1e400 ms", std::nullopt},
      {"time=inf ms", std::nullopt},
      {"time=nan ms", std::nullopt},
      {"time=abc ms time=3 ms", std::nullopt},
      {"", std::nullopt},
  };
  // The comparison is between optionals, so a parsed 0.0 and no result at all are kept apart.
  for (const auto& c : cases) EXPECT_EQ(parsePingTime(c.output), c.want) << c.output;
}

// Starts the system's real ping, so it needs a machine where that tool works on loopback. Success
// is tested as greater than 0 because 0 is the value for failure; the time itself varies from run
// to run.
TEST(Ping, RealProbeOnLoopback) {
  EXPECT_GT(pingHost("127.0.0.1"), 0);
  EXPECT_GT(pingHost(" 127.0.0.1:443 "), 0);
  // Some hosts and containers have no IPv6 loopback, and there a failed probe would say nothing
  // about the bracket handling.
  if (haveIPv6Loopback()) {
    EXPECT_GT(pingHost("[::1]:443"), 0);
  }
  // Failures are silent zeros: nothing to ping, a name that never
  // resolves, and host texts that look like ping's own options.
  EXPECT_EQ(pingHost(""), 0);
  // The .invalid domain is reserved and has no addresses, so the expected failure does not hang on
  // which names exist today.
  EXPECT_EQ(pingHost("no-such-host.invalid"), 0);
  EXPECT_EQ(pingHost("-V"), 0);
  EXPECT_EQ(pingHost("-c"), 0);
}

// The shell writes a line to standard error that parsePingTime would accept as 9 ms. If it got
// into the output, a tool's error text could pass for a measurement.
TEST(Probes, ToolOutputIsStandardOutputOnly) {
  vesk::process::Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "echo time=9 ms >&2; echo out"};
  // This setting belongs to the check: with it off, the output must still hold nothing but what
  // went to standard output.
  launch.sinkStderr = false;
  auto out = vesk::process::run(std::move(launch), std::chrono::seconds(10));
  // The result is dereferenced on the next line, so a failed run has to end the test here.
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "out\n");
}

#ifdef __linux__
TEST(LinuxProbes, LoopbackAndMissingInterfaces) {
  EXPECT_EQ(ifaceIP("lo"), "127.0.0.1");
  EXPECT_TRUE(readCounters("lo"));
  // The names with dots and slashes would lead to some other place if they were joined to a
  // directory path. They must give the same empty results as an interface that does not exist.
  for (const char* name : {"no-such-if0", "", "../lo", "lo/..", ".."}) {
    EXPECT_EQ(ifaceIP(name), "") << name;
    EXPECT_FALSE(readCounters(name)) << name;
  }
}
#endif

}  // namespace

namespace vesk::vpn {
namespace {

// A change of the uplink is what differs from the known state; repeats
// (a renewed address, a wireless link notice) and the tunnel's own
// notices are not.
TEST(Uplink, OnlyRealChangesCount) {
  // The tunnel is known by this name. Its notices below use index 9, which was never announced
  // beforehand, and still must not count as changes.
  uplinkState up("utun79");
  // The state at the start: eth0 usable with 192.0.2.2 and a default route.
  up.link(2, "eth0", true, false);
  up.address(2, "eth0", 0x0202000a, false);
  up.defaultRoute(2, "eth0", 0x010000c0, 100, false);
  struct Step {
    const char* name;
    // The call is deferred so that building the table does not change the state; the lambdas share
    // the one object by reference.
    std::function<bool()> notice;
    bool changed;
  } steps[] = {
      {"the same address again (a renewed lease)", [&] { return up.address(2, "eth0", 0x0202000a, false); }, false},
      {"a link notice that changes nothing", [&] { return up.link(2, "eth0", true, false); }, false},
      {"the tunnel's address", [&] { return up.address(9, "utun79", 0x3200c90a, false); }, false},
      {"the tunnel's default route", [&] { return up.defaultRoute(9, "utun79", 0, 0, false); }, false},
      {"the tunnel's link", [&] { return up.link(9, "utun79", true, false); }, false},
      {"loopback", [&] { return up.address(1, "lo", 0x0100007f, false); }, false},
      {"a new address", [&] { return up.address(2, "eth0", 0x0302000a, false); }, true},
      {"the old address goes", [&] { return up.address(2, "eth0", 0x0202000a, true); }, true},
      {"an address that was never there goes", [&] { return up.address(2, "eth0", 0x0202000a, true); }, false},
      {"the link loses its carrier", [&] { return up.link(2, "eth0", false, false); }, true},
      {"and gets it back", [&] { return up.link(2, "eth0", true, false); }, true},
      {"the default route goes", [&] { return up.defaultRoute(2, "eth0", 0x010000c0, 100, true); }, true},
      {"and comes back", [&] { return up.defaultRoute(2, "eth0", 0x010000c0, 100, false); }, true},
      {"a second default route, another metric", [&] { return up.defaultRoute(2, "eth0", 0x010000c0, 600, false); }, true},
      {"a new link that is down", [&] { return up.link(3, "wlan0", false, false); }, false},
      {"comes up", [&] { return up.link(3, "wlan0", true, false); }, true},
      {"a usable link is removed", [&] { return up.link(3, "wlan0", true, true); }, true},
      {"a new link that is usable", [&] { return up.link(4, "usb0", true, false); }, true},
  };
  // The steps run in table order on one shared state, so each expectation depends on those before
  // it. Removing 0x0202000a counts the first time, because the address was known, and not the
  // second time, because it is gone. A new step placed in the middle can change the answers of the
  // later ones.
  for (auto& s : steps) EXPECT_EQ(s.notice(), s.changed) << s.name;
}

}  // namespace
}  // namespace vesk::vpn
