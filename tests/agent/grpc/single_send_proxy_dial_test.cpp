// Which sends go through the HTTPS proxy, against a loopback CONNECT recorder.
//
// Loopback addresses always go direct, so the sends name the peer by a host
// name that resolves to loopback only (the machine's own name, on most
// hosts): no traffic ever leaves 127.0.0.0/8 or ::1, whatever is decided.
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include "agent/grpc/address.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/transfer.h"
#include "peers/backend/backend_peer.h"
#include "peers/backend/connect_recorder.h"
#include "rpc_test_env.h"

namespace agent::rpc {
namespace {

using peers::BackendPeer;
using peers::ConnectRecorder;

// A name other than "localhost" whose every address is loopback, or "".
std::string loopbackName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "";
  for (std::string name : {std::string(host), std::string("localhost.localdomain")}) {
    if (name.empty() || name == "localhost" || ParseIp(name)) continue;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) continue;
    bool allLoopback = res != nullptr;
    for (addrinfo* a = res; a; a = a->ai_next) {
      char buf[64];
      getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST);
      auto ip = ParseIp(buf);
      if (!ip || !IsLoopback(*ip)) allLoopback = false;
    }
    freeaddrinfo(res);
    if (allLoopback) return name;
  }
  return "";
}

void clearProxyEnv() {
  for (const char* k : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "HTTP_PROXY",
                        "http_proxy", "grpc_proxy", "no_grpc_proxy"}) {
    unsetenv(k);
  }
}

std::vector<MetricValue> oneValue() {
  MetricValue v;
  v.set_metric("sys.host.proxy");
  v.set_value(1);
  return {v};
}

class ProxyDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name = loopbackName();
    if (name.empty()) GTEST_SKIP() << "no host name that resolves to loopback only";
    clearProxyEnv();
    peer = BackendPeer::Start();
    ASSERT_TRUE(peer);
    recorder = std::make_unique<ConnectRecorder>(peer->port());
    ASSERT_NE(recorder->port(), 0);
    target = name + ":" + std::to_string(peer->port());
    rpctest::SetTransfer(target, 10);
    rpctest::SetInstances("transfergray", {target});
    rpctest::EmptyPool(GGrpcCache());
  }
  void TearDown() override { clearProxyEnv(); }

  std::string name, target;
  std::unique_ptr<BackendPeer> peer;
  std::unique_ptr<ConnectRecorder> recorder;
  rpctest::LogCapture logs;
};

TEST_F(ProxyDialTest, SingleSendsTunnelWhileThePoolGoesDirect) {
  setenv("https_proxy", recorder->url().c_str(), 1);
  ASSERT_TRUE(StringUpdate({StringMetricValue()}).ok());
  ASSERT_TRUE(UpdateGary(oneValue()).ok());
  EXPECT_EQ(recorder->ConnectLines(),
            (std::vector<std::string>{"CONNECT " + target + " HTTP/1.1",
                                      "CONNECT " + target + " HTTP/1.1"}));
  ASSERT_TRUE(Update(oneValue(), 0).ok());
  EXPECT_EQ(recorder->Requests().size(), 2u);
  EXPECT_EQ(peer->CallCount(), 3u);
}

TEST_F(ProxyDialTest, UpperCaseSettingWinsAndCarriesCredentials) {
  std::string url = recorder->url();
  setenv("HTTPS_PROXY", ("http://agent:s3%21cret@" + url.substr(7)).c_str(), 1);
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  ASSERT_TRUE(StringUpdate({StringMetricValue()}).ok());
  auto heads = recorder->Requests();
  ASSERT_EQ(heads.size(), 1u);
  // base64("!agent:s3cret"): escapes are decoded
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic YWdlbnQ6czMhY3JldA=="), std::string::npos)
      << heads[0];
}

TEST_F(ProxyDialTest, ExceptionsAndTheHttpSettingLeaveEverySendDirect) {
  struct Case {
    const char *https, *noProxy, *http;
  } cases[] = {
      {"", "", "PROXY"},      // http_proxy alone
      {"PROXY", "NAME", ""},  // no_proxy naming the host
      {"PROXY", "*", ""},
  };
  for (const Case& c : cases) {
    clearProxyEnv();
    auto expand = [&](const char* v) {
      std::string s = v;
      if (s == "PROXY") return recorder->url();
      if (s == "NAME") return name;
      return s;
    };
    if (*c.https) setenv("https_proxy", expand(c.https).c_str(), 1);
    if (*c.noProxy) setenv("no_proxy", expand(c.noProxy).c_str(), 1);
    if (*c.http) {
      setenv("http_proxy", expand(c.http).c_str(), 1);
      setenv("HTTP_PROXY", expand(c.http).c_str(), 1);
    }
    size_t before = peer->CallCount();
    ASSERT_TRUE(StringUpdate({StringMetricValue()}).ok());
    ASSERT_TRUE(UpdateGary(oneValue()).ok());
    ASSERT_TRUE(Update(oneValue(), 0).ok());
    EXPECT_EQ(peer->CallCount(), before + 3);
    EXPECT_TRUE(recorder->Requests().empty()) << c.https << " " << c.noProxy << " " << c.http;
  }
}

TEST_F(ProxyDialTest, LoopbackAddressesNeverUseTheProxy) {
  setenv("https_proxy", recorder->url().c_str(), 1);
  rpctest::SetTransfer(peer->address(), 10);
  ASSERT_TRUE(StringUpdate({StringMetricValue()}).ok());
  EXPECT_TRUE(recorder->Requests().empty());
  EXPECT_EQ(peer->CallCount(), 1u);
}

TEST_F(ProxyDialTest, UnusableSettingFailsTheDialWithoutShowingIt) {
  setenv("https_proxy", "socks5://agent:s3cret@127.0.0.1:1080", 1);
  common::Error err = StringUpdate({StringMetricValue()});
  EXPECT_EQ(err.message(),
            "invalid proxy address in the HTTPS proxy setting: unsupported proxy scheme");
  EXPECT_EQ(logs.Matching("[grpc][StringUpdate] connection to transfer " + target +
                          " failed: " + err.message())
                .size(),
            1u);
  EXPECT_EQ(logs.All().find("s3cret"), std::string::npos);
  EXPECT_EQ(peer->CallCount(), 0u);
  // The pool is not affected by the setting.
  EXPECT_TRUE(Update(oneValue(), 0).ok());
}

}  // namespace
}  // namespace agent::rpc
