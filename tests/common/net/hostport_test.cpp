/*
 * Tests host:port splitting and joining, and IP literal parsing. SplitHostPort returns either the
 * host and port or an error whose message reads "address <input>: <reason>". Under kNumeric the
 * port must be a plain decimal number from 0 to 65535; under kAny it may be any text, even empty.
 * Every successful split is joined back with JoinHostPort and split again, which must give the
 * same pair. ParseIp accepts bare IPv4 and IPv6 literals only, and IsLoopback is checked on each
 * literal it accepts.
 */
#include "common/net/hostport.h"

#include <gtest/gtest.h>

namespace common::net {
namespace {

TEST(SplitHostPort, Table) {
  // A host with colons needs brackets: "::1:8433" fails with too many colons while "[::1]:8433"
  // splits. "host:" splits under kAny with an empty port but fails under kNumeric as "address
  // host:: invalid port", the input's own trailing colon followed by ": ".
  struct Case {
    const char* addr;
    PortRule rule;
    const char* host;  // expected parts when err is ""
    const char* port;
    const char* err;
  } cases[] = {
      {"127.0.0.1:2181", PortRule::kAny, "127.0.0.1", "2181", ""},
      {"zk.example:2181", PortRule::kNumeric, "zk.example", "2181", ""},
      {"[::1]:8433", PortRule::kAny, "::1", "8433", ""},
      {"[fe80::1%eth0]:80", PortRule::kNumeric, "fe80::1%eth0", "80", ""},
      {"[]:80", PortRule::kAny, "", "80", ""},
      {":2181", PortRule::kNumeric, "", "2181", ""},
      {"host:", PortRule::kAny, "host", "", ""},
      {"host:http", PortRule::kAny, "host", "http", ""},
      {"host:0", PortRule::kNumeric, "host", "0", ""},
      {"host:65535", PortRule::kNumeric, "host", "65535", ""},
      {"host", PortRule::kAny, "", "", "address host: missing port in address"},
      {"", PortRule::kAny, "", "", "address : missing port in address"},
      {"[::1]", PortRule::kAny, "", "", "address [::1]: missing port in address"},
      {"[::1]x:1", PortRule::kAny, "", "", "address [::1]x:1: missing port in address"},
      {"[::1", PortRule::kAny, "", "", "address [::1: missing ']' in address"},
      {"::1:8433", PortRule::kAny, "", "", "address ::1:8433: too many colons in address"},
      {"a:b:c", PortRule::kNumeric, "", "", "address a:b:c: too many colons in address"},
      {"[::1]:1:2", PortRule::kAny, "", "", "address [::1]:1:2: too many colons in address"},
      {"[[::1]:1", PortRule::kAny, "", "", "address [[::1]:1: unexpected '[' in address"},
      {"a[b:1", PortRule::kAny, "", "", "address a[b:1: unexpected '[' in address"},
      {"a]:1", PortRule::kAny, "", "", "address a]:1: unexpected ']' in address"},
      {"[::1]:1]", PortRule::kAny, "", "", "address [::1]:1]: unexpected ']' in address"},
      {"host:", PortRule::kNumeric, "", "", "address host:: invalid port"},
      {"host:65536", PortRule::kNumeric, "", "", "address host:65536: invalid port"},
      {"host:99999999999", PortRule::kNumeric, "", "", "address host:99999999999: invalid port"},
      {"host:-1", PortRule::kNumeric, "", "", "address host:-1: invalid port"},
      {"host:+1", PortRule::kNumeric, "", "", "address host:+1: invalid port"},
      {"host:http", PortRule::kNumeric, "", "", "address host:http: invalid port"},
      {"host:80 ", PortRule::kNumeric, "", "", "address host:80 : invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = SplitHostPort(c.addr, c.rule);
    // An empty err string marks a row that must split; host and port are ignored otherwise.
    if (*c.err != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->first, c.host);
    EXPECT_EQ(got->second, c.port);
    // What JoinHostPort builds splits back into the same parts.
    auto again = SplitHostPort(JoinHostPort(got->first, got->second), c.rule);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *got);
  }
}

TEST(JoinHostPort, BracketsOnlyAddressesWithColons) {
  EXPECT_EQ(JoinHostPort("::1", "5"), "[::1]:5");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "5"), "10.0.0.1:5");
  EXPECT_EQ(JoinHostPort("", "2181"), ":2181");
}

TEST(ParseIp, LiteralsOnly) {
  struct Case {
    const char* text;
    bool ip;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true, true},   {"127.255.0.9", true, true},
      {"::1", true, true},         {"::ffff:127.0.0.1", true, true},
      {"10.0.0.1", true, false},   {"::2", true, false},
      {"128.0.0.1", true, false},  {"[::1]", false, false},
      {"localhost", false, false}, {"", false, false},
      {"1.2.3", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = ParseIp(c.text);
    ASSERT_EQ(ip.has_value(), c.ip);
    // Loopback is only asked of text that parsed.
    if (ip) {
      EXPECT_EQ(IsLoopback(*ip), c.loopback);
    }
  }
}

}  // namespace
}  // namespace common::net
