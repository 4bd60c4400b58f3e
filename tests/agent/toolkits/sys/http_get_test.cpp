#include "agent/toolkits/sys/http_get.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "peers/scripts/script_server.h"

namespace agent::sys {
namespace {

// Sets the proxy variables for one test and removes them afterwards.
class ProxyEnv {
 public:
  ProxyEnv() { clear(); }
  ~ProxyEnv() { clear(); }
  void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  static void clear() {
    for (const char* n :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(n);
    }
  }
};

TEST(ProxyForUrl, FollowsTheSettingOfTheUrlsScheme) {
  struct Case {
    const char* http;
    const char* https;
    const char* noProxy;
    const char* url;
    const char* want;  // "" direct; "!..." an error starting so
  } cases[] = {
      {"", "", "", "http://scripts.corp/a.sh", ""},
      {"proxy.corp:3128", "", "", "http://scripts.corp/a.sh", "http://proxy.corp:3128"},
      {"", "proxy.corp:3128", "", "http://scripts.corp/a.sh", ""},
      {"proxy.corp:3128", "", "", "https://scripts.corp/a.sh", ""},
      {"", "http://u:p@sec.corp:8080", "", "https://scripts.corp/a.sh", "http://u:p@sec.corp:8080"},
      {"proxy.corp:3128", "", "scripts.corp", "http://scripts.corp/a.sh", ""},
      {"proxy.corp:3128", "", "scripts.corp:8080", "http://scripts.corp/a.sh",
       "http://proxy.corp:3128"},
      {"proxy.corp:3128", "", "scripts.corp:80", "http://scripts.corp/a.sh", ""},
      {"proxy.corp:3128", "", "", "http://127.0.0.1:8080/a.sh", ""},
      {"proxy.corp:3128", "", "", "http://[::1]:8080/a.sh", ""},
      {"proxy.corp:3128", "", "", "http://localhost/a.sh", ""},
      {"socks5://proxy.corp", "", "", "http://scripts.corp/a.sh",
       "!invalid proxy address in the HTTP proxy setting: unsupported proxy scheme"},
      {"", "", "", "ftp://scripts.corp/a.sh", "!unsupported URL scheme"},
      {"", "", "", "scripts corp", "!invalid URL"},
      {"", "", "", "", "!invalid URL"},
  };
  for (const Case& c : cases) {
    ProxyEnv env;
    if (*c.http) env.Set("http_proxy", c.http);
    if (*c.https) env.Set("HTTPS_PROXY", c.https);
    if (*c.noProxy) env.Set("no_proxy", c.noProxy);
    auto got = ProxyForUrl(c.url);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_EQ(got.error().message().rfind(c.want + 1, 0), 0u) << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.url;
    }
  }
}

TEST(ProxyForUrl, UpperCaseHttpSettingIsTheFallback) {
  ProxyEnv env;
  env.Set("HTTP_PROXY", "upper.corp:1");
  EXPECT_EQ(*ProxyForUrl("http://scripts.corp/"), "http://upper.corp:1");
  env.Set("http_proxy", "lower.corp:2");
  EXPECT_EQ(*ProxyForUrl("http://scripts.corp/"), "http://lower.corp:2");
}

TEST(HttpGet, LoopbackGoesDirectWhateverTheSetting) {
  ProxyEnv env;
  env.Set("http_proxy", "http://127.0.0.1:1");  // nothing listens there
  peers::ScriptServer srv;
  srv.SetFile("/a.sh", "#!/bin/sh\necho hi\n");
  auto got = HttpGet(srv.base() + "a.sh");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(got->Body, "#!/bin/sh\necho hi\n");

  auto missing = HttpGet(srv.base() + "b.sh");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->Status, 404);
}

TEST(HttpGet, OtherHostsGoThroughTheProxyOfTheScheme) {
  ProxyEnv env;
  peers::ScriptServer proxy;  // answers the absolute URL it is asked for
  proxy.SetFile("/s/a.sh", "via proxy");
  env.Set("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto got = HttpGet("http://scripts.example.invalid/s/a.sh");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Body, "via proxy");
  EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"http://scripts.example.invalid/s/a.sh"});
}

TEST(HttpGet, RefusesABodyBeyondTheCapAndStopsAtTheTimeLimit) {
  ProxyEnv env;
  peers::ScriptServer srv;
  srv.SetFile("/big", std::string(3000, 'x'));
  srv.SetFile("/slow", "late");
  srv.SetDelay("/slow", std::chrono::milliseconds(1500));

  HttpGetOptions small;
  small.MaxBody = 1000;
  auto big = HttpGet(srv.base() + "big", small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "response body exceeds 1000 bytes");
  small.MaxBody = 3000;
  EXPECT_TRUE(HttpGet(srv.base() + "big", small).ok());

  HttpGetOptions quick;
  quick.Timeout = std::chrono::milliseconds(300);
  auto slow = HttpGet(srv.base() + "slow", quick);
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().message().find("timed out"), std::string::npos) << slow.error().message();
}

}  // namespace
}  // namespace agent::sys
