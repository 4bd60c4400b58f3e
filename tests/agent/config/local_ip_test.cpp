/*
 * Tests how the agent chooses its own address. It checks whether a configured `ip` is kept, the
 * text and byte checks for private addresses, and reading the first usable ListenAddress from an
 * sshd config file. It also covers InitLocalIp, which takes the sshd address when there is one and
 * otherwise dials each zk server in turn, keeping the local end of the first connection that
 * succeeds. The InitLocalIpTest fixture installs a fake clock, so the retry pauses cost no time
 * and are recorded. It also points the sshd path at a file that does not exist, so dialling is the
 * default path. Tests that redirect the sshd path set it back to empty afterwards so later tests
 * do not keep reading their file.
 */
#include "agent/config/local_ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "common/base/clock.h"
#include "quillon/log/log.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace agent::config {
namespace {

namespace fs = std::filesystem;

// Start-up resolves `ip` and a reload keeps the current one exactly when
// this says no: four dotted groups of one to three digits anywhere in it.
TEST(ConfiguredAddress, FourDottedGroupsOfDigitsAnywhere) {
  // Each row pairs a raw `ip` value with whether ConfiguredAddress must treat it as already
  // configured.
  struct Case {
    const char* ip;
    bool configured;
  } cases[] = {
      {"10.0.0.7", true},
      {"1.2.3.4:80", true},
      {"host-10.1.2.3", true},
      {"1234.5.6.7", true},  // "234.5.6.7" is in it
      {"", false},
      {"1.2.3", false},
      {"1.2.3.", false},
      {"a.b.c.d", false},
      {"::1", false},
      {"1..2.3.4", false},
      {"1234.5678.1.1", false},
  };
  // Streaming `c.ip` names the failing row, because the loop otherwise reports only the line of
  // the shared EXPECT_EQ.
  for (const Case& c : cases) EXPECT_EQ(ConfiguredAddress(c.ip), c.configured) << c.ip;
}

// Only exact dotted-quad text in 10/8, 172.16/12 or 192.168/16 counts, including the
// `::ffff:`-mapped form in either letter case. A port, brackets, a leading zero, surrounding
// spaces, a zone suffix, loopback, link-local, multicast, unspecified and IPv6 unique-local
// addresses are all rejected. The 172 rows probe both edges of the 16 to 31 range.
TEST(CheckAddr, PrivateAddressesInTextFormOnly) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::FFFF:192.168.1.1", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.169.0.1", false},
      {"11.0.0.1", false},
      {"8.8.8.8", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"224.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"", false},
      {"::1", false},
      {"fd00::1", false},
      {"fe80::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.0.1", false},
      {"10.1.2.3:22", false},
      {"[10.1.2.3]", false},
      {"localhost", false},
      {"010.1.2.3", false},
      {"10.1.2", false},
      {" 10.1.2.3", false},
      {"10.1.2.3 ", false},
      {"fe80::1%eth0", false},
      {"::10.0.0.1", false},  // IPv4-compatible, not mapped
  };
  for (const auto& c : cases) EXPECT_EQ(checkAddr(c.addr), c.want) << c.addr;
}

// isPriviteIP works on the byte form. A 4-byte address is checked directly. A 16-byte one counts
// only while it is IPv4-mapped, and then its last four bytes are checked.
TEST(IsPriviteIP, TakesFourAndSixteenByteForms) {
  IP four;
  four.len = 4;
  four.bytes = {10, 0, 0, 1};
  EXPECT_TRUE(isPriviteIP(four));
  IP mapped;
  mapped.len = 16;
  mapped.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 3, 4};
  EXPECT_TRUE(isPriviteIP(mapped));
  mapped.bytes[9] = 1;  // no longer IPv4-mapped
  EXPECT_FALSE(isPriviteIP(mapped));
  EXPECT_FALSE(isPriviteIP(IP{}));  // no address at all
}

using agenttest::LogCapture;
using agenttest::TempDir;

TEST(GetSSHAddr, FirstUsableListenAddressLine) {
  TempDir d;
  struct Case {
    std::string file;
    std::optional<std::string> want;
  } cases[] = {
      {"ListenAddress 10.1.2.3\n", "10.1.2.3"},
      {"Port 22\n  ListenAddress 10.1.2.3   \nUsePAM yes\n", "10.1.2.3"},
      {"ListenAddress 10.1.2.3", "10.1.2.3"},  // no line end
      {"ListenAddress 10.1.2.3\r\n", "10.1.2.3"},
      {"ListenAddress 0.0.0.0\nListenAddress 8.8.8.8\nListenAddress 192.168.1.5\n", "192.168.1.5"},
      {"ListenAddress 10.0.0.1\nListenAddress 10.0.0.2\n", "10.0.0.1"},
      {"ListenAddress ::ffff:10.0.0.1\n", "::ffff:10.0.0.1"},
      {std::string(70000, '#') + "\nListenAddress 172.20.0.1\n", "172.20.0.1"},
      {"ListenAddress 0.0.0.0\n", std::nullopt},
      {"ListenAddress 8.8.8.8\n", std::nullopt},
      {"ListenAddress 10.1.2.3:22\n", std::nullopt},
      {"#ListenAddress 10.1.2.3\n", std::nullopt},
      {"\tListenAddress 10.1.2.3\n", std::nullopt},
      {"ListenAddress  10.1.2.3\n", std::nullopt},
      {"ListenAddress\t10.1.2.3\n", std::nullopt},
      {"ListenAddress 10.1.2.3 rdomain x\n", std::nullopt},
      {"listenaddress 10.1.2.3\n", std::nullopt},
      {"", std::nullopt},
  };
  // Each case writes its own file, named sshd_config.0, sshd_config.1 and so on, so no case reads
  // what an earlier one wrote.
  int n = 0;
  for (const auto& c : cases) {
    SetSshdConfigPathForTest(d.Write("sshd_config." + std::to_string(n++), c.file));
    EXPECT_EQ(getSSHAddr(), c.want) << c.file.substr(0, 80);
  }
  // An empty path sets the global back, so later tests do not read this test's temp file.
  SetSshdConfigPathForTest("");
}

// A file that cannot be opened gives no address and exactly one log line. That line repeats the
// path both in the prefix and inside the open error text.
TEST(GetSSHAddr, UnreadableFileIsLoggedAndNotFound) {
  TempDir d;
  std::string missing = d.path() + "/sshd_config";
  SetSshdConfigPathForTest(missing);
  LogCapture log;
  EXPECT_EQ(getSSHAddr(), std::nullopt);
  SetSshdConfigPathForTest("");
  auto lines = log.Texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[config][getSSHAddr] read " + missing + " failed:open " + missing +
                          ": no such file or directory\n");
}

// Sleeps nothing and counts what was asked for.
using CountingClock = agenttest::FakeClock;

// A loopback socket: listening (connections complete in the backlog) or only
// bound (connections are refused).
class LoopbackSocket {
 public:
  // The zeroed address leaves the port at 0, so bind takes any free port and getsockname reads the
  // chosen one back into `ss`. A listening socket lets connects finish in its backlog of 16. A
  // bound-only socket refuses them. Any failed step closes the socket and leaves `fd_` at -1, so
  // ok() reports false.
  LoopbackSocket(int family, bool listening) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage ss{};
    socklen_t len;
    // Any family other than AF_INET takes the IPv6 loopback branch.
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        (listening && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // The port comes back in network byte order, so ntohs turns it into the number that is put
    // into the zk string.
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  // -1 marks no socket; the destructor closes only a descriptor of 0 or more.
  int fd_ = -1;
  int port_ = 0;
};

// Every test starts with an empty GlobalConfig, so `Zk` and `Ip` are unset. It also starts with a
// missing sshd file, so InitLocalIp must dial unless a test writes one. TearDown removes the fake
// clock and the sshd path so they do not leak into other tests.
class InitLocalIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::SetClockForTest(&clock_);
    SetSshdConfigPathForTest(dir_.path() + "/no_sshd_config");
    Replace(GlobalConfig{});
  }
  void TearDown() override {
    common::SetClockForTest(nullptr);
    SetSshdConfigPathForTest("");
  }
  // `Zk` holds a comma-separated server list; each item is dialled as host:port.
  static void setZk(const std::string& zk) {
    Write([&](GlobalConfig& c) { c.Zk = zk; });
  }
  static std::string ip() {
    return Read([](const GlobalConfig& c) { return c.Ip; });
  }

  TempDir dir_;
  CountingClock clock_{CountingClock::RealTime{}, CountingClock::Mode::kReturn};
};

// The zk entry points at port 1, but no recorded sleep and an empty stderr show that no dial was
// made once the sshd file gave a private address. The single INFO line goes to the process logger.
TEST_F(InitLocalIpTest, SshdAddressWinsWithoutDialling) {
  SetSshdConfigPathForTest(dir_.Write("sshd_config", "ListenAddress 192.168.7.8\n"));
  setZk("127.0.0.1:1");
  LogCapture log;
  testing::internal::CaptureStderr();
  InitLocalIp(true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ip(), "192.168.7.8");
  EXPECT_TRUE(clock_.Sleeps().empty());
  EXPECT_EQ(log.Texts(),
            std::vector<std::string>{"[INFO][config][InitLocalIp] Get ssh Addr:192.168.7.8\n"});
}

TEST_F(InitLocalIpTest, NextServerAfterTenFailedAttempts) {
  LoopbackSocket refused(AF_INET, false), open(AF_INET, true);
  ASSERT_TRUE(refused.ok() && open.ok());
  std::string first = "127.0.0.1:" + std::to_string(refused.port());
  setZk(first + ",127.0.0.1:" + std::to_string(open.port()));
  testing::internal::CaptureStderr();
  InitLocalIp(true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ip(), "127.0.0.1");
  for (int i = 0; i < 10; ++i) {
    std::string line = ": [ERROR][config][InitLocalIp] get local addr failed dial tcp " + first +
                       ": connect: connection refused dial count: " + std::to_string(i) + "\n";
    EXPECT_NE(err.find(line), std::string::npos) << line << "\nin:\n" << err;
  }
  // The absence of "dial count: 10" proves the attempts stop at exactly ten.
  EXPECT_EQ(err.find("dial count: 10"), std::string::npos);
  EXPECT_NE(err.find(": [ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " + first +
                     "\n"),
            std::string::npos);
  EXPECT_NE(err.find(": [INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"),
            std::string::npos);
  // Ten pauses of 6 s: the answer comes about 60 s after the start.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(10, std::chrono::seconds(6)));
}

// With `false`, every line goes to the process logger and nothing goes to stderr. A stored `Ip` of
// "stale" is not four dotted groups of digits, so it is resolved again and replaced.
TEST_F(InitLocalIpTest, DelayedResolutionLogsToTheProcessLogger) {
  LoopbackSocket open(AF_INET, true);
  ASSERT_TRUE(open.ok());
  setZk("127.0.0.1:" + std::to_string(open.port()));
  Write([](GlobalConfig& c) { c.Ip = "stale"; });
  LogCapture log;
  testing::internal::CaptureStderr();
  InitLocalIp(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ip(), "127.0.0.1");
  auto lines = log.Texts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n");
}

// A bracketed IPv6 host is dialled, and the local end is stored as the bare address, without
// brackets or a port. Hosts without an IPv6 loopback skip the test.
TEST_F(InitLocalIpTest, IPv6LocalEndIsTakenWhole) {
  LoopbackSocket open(AF_INET6, true);
  if (!open.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  setZk("[::1]:" + std::to_string(open.port()));
  testing::internal::CaptureStderr();
  InitLocalIp(true);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ip(), "::1");
}

// EXPECT_EXIT runs each block in a child process and matches its stderr against the regex, so the
// process-ending path can be checked here.
TEST_F(InitLocalIpTest, NoAddressAnywhereEndsTheProcess) {
  // An empty zk is one empty item: ten failed attempts, then the fatal line.
  EXPECT_EXIT(
      {
        setZk("");
        InitLocalIp(true);
      },
      testing::ExitedWithCode(1),
      "get local addr failed dial tcp: missing address dial count: 9\n"
      ".*get local addr failed after 60s,zk= \n"
      ".*: \\[ERROR\\]\\[config\\]\\[InitLocalIp\\] get local addr failed from all zk in ZkList\n");
  EXPECT_EXIT(
      {
        setZk("127.0.0.1,127.0.0.1:");
        InitLocalIp(true);
      },
      testing::ExitedWithCode(1),
      "dial tcp: address 127.0.0.1: missing port in address dial count: 0\n"
      "(.|\n)*zk= 127.0.0.1:\n"
      ".*get local addr failed from all zk in ZkList\n");
}

}  // namespace
}  // namespace agent::config
