#include "agent/grpc/single_send_proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/grpc/address.h"

namespace agent::rpc {
namespace {

TEST(CheckAddress, RefusesWhatCannotBeDialled) {
  struct Case {
    const char* addr;
    const char* err;  // "" for accepted
  } cases[] = {
      {"10.0.0.1:8433", ""},
      {"[::1]:8433", ""},
      {"transfer.example:8433", ""},
      {"", "empty address"},
      {"10.0.0.1", "address 10.0.0.1: missing port in address"},
      {"10.0.0.1:", "address 10.0.0.1:: missing port in address"},
      {"::1:8433", "address ::1:8433: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckAddress(c.addr).message(), c.err) << c.addr;
}

TEST(ProxyFor, DecidesFromTheHttpsSetting) {
  struct Case {
    const char* proxy;
    const char* noProxy;
    const char* addr;
    const char* want;  // "" direct
  } cases[] = {
      {"", "", "10.0.0.1:8433", ""},
      {"http://proxy.corp:3128", "", "10.0.0.1:8433", "http://proxy.corp:3128"},
      {"proxy.corp:3128", "", "10.0.0.1:8433", "http://proxy.corp:3128"},
      {"proxy.corp", "", "10.0.0.1:8433", "http://proxy.corp:80"},
      {"https://proxy.corp", "", "10.0.0.1:8433", "http://proxy.corp:443"},
      {"HTTP://u:p%3Ass@proxy.corp:3128/", "", "10.0.0.1:8433", "http://u:p%3Ass@proxy.corp:3128"},
      {"http://[fd00::1]:3128", "", "10.0.0.1:8433", "http://[fd00::1]:3128"},
      // Loopback and localhost always go direct.
      {"http://proxy.corp:3128", "", "127.0.0.1:8433", ""},
      {"http://proxy.corp:3128", "", "127.9.9.9:8433", ""},
      {"http://proxy.corp:3128", "", "[::1]:8433", ""},
      {"http://proxy.corp:3128", "", "LocalHost:8433", ""},
      // Exceptions.
      {"http://proxy.corp:3128", "*", "10.0.0.1:8433", ""},
      {"http://proxy.corp:3128", "10.0.0.1", "10.0.0.1:8433", ""},
      {"http://proxy.corp:3128", "10.0.0.2", "10.0.0.1:8433", "http://proxy.corp:3128"},
      {"http://proxy.corp:3128", "10.0.0.0/8", "10.0.0.1:8433", ""},
      {"http://proxy.corp:3128", "10.0.0.0/24", "10.0.1.1:8433", "http://proxy.corp:3128"},
      {"http://proxy.corp:3128", "fd00::/8", "[fd12::5]:8433", ""},
      {"http://proxy.corp:3128", "10.0.0.1:8433", "10.0.0.1:8433", ""},
      {"http://proxy.corp:3128", "10.0.0.1:9999", "10.0.0.1:8433", "http://proxy.corp:3128"},
      {"http://proxy.corp:3128", " a.b , example.com ", "example.com:8433", ""},
      {"http://proxy.corp:3128", "example.com", "t1.example.com:8433", ""},
      {"http://proxy.corp:3128", ".example.com", "example.com:8433", "http://proxy.corp:3128"},
      {"http://proxy.corp:3128", "*.example.com", "t1.Example.COM:8433", ""},
      {"http://proxy.corp:3128", "example.com", "badexample.com:8433", "http://proxy.corp:3128"},
  };
  for (const Case& c : cases) {
    auto got = ProxyFor({c.proxy, c.noProxy}, c.addr);
    ASSERT_TRUE(got.ok()) << c.proxy << " " << c.addr << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.proxy << " | " << c.noProxy << " | " << c.addr;
  }
}

TEST(ProxyFor, UnusableSettingIsAnErrorThatHidesTheSetting) {
  for (const char* bad : {"socks5://u:secret@proxy.corp:1080", "http://u:se cret@proxy.corp",
                          "http://proxy.corp:99999", "http://proxy.corp:x", "http://",
                          "http://pro xy:3128", "http://ag%40ent:secret@proxy.corp"}) {
    auto got = ProxyFor({bad, ""}, "10.0.0.1:8433");
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message().rfind("invalid proxy address in the HTTPS proxy setting: ", 0),
              0u);
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
  }
  // A bad setting does not matter to a connection that goes direct anyway.
  EXPECT_TRUE(ProxyFor({"socks5://proxy.corp", ""}, "127.0.0.1:8433").ok());
}

TEST(ProxyFromEnvironment, UpperCaseFirstHttpIgnored) {
  struct Env {
    const char *HTTPS, *https, *NO, *no, *http;
    const char *wantProxy, *wantNo;
  } cases[] = {
      {"http://a:1", "http://b:1", "x", "y", "http://c:1", "http://a:1", "x"},
      {"", "http://b:1", "", "y", "", "http://b:1", "y"},
      {nullptr, nullptr, nullptr, nullptr, "http://c:1", "", ""},
  };
  for (const Env& e : cases) {
    auto set = [](const char* k, const char* v) { v ? setenv(k, v, 1) : unsetenv(k); };
    set("HTTPS_PROXY", e.HTTPS);
    set("https_proxy", e.https);
    set("NO_PROXY", e.NO);
    set("no_proxy", e.no);
    set("http_proxy", e.http);
    ProxySetting s = ProxyFromEnvironment();
    EXPECT_EQ(s.httpsProxy, e.wantProxy);
    EXPECT_EQ(s.noProxy, e.wantNo);
  }
  for (const char* k : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "http_proxy"}) {
    unsetenv(k);
  }
}

}  // namespace
}  // namespace agent::rpc
