#include "agent/toolkits/sys/http_client/http_get.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "agent/toolkits/sys/http_client/curl_get.h"
#include "peers/scripts/raw_http_server.h"
#include "peers/scripts/script_server.h"
#include "peers/zookeeper/loopback.h"
#include "testing/fresh_run.h"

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

bool curlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libcurl") != std::string::npos) return true;
  }
  return false;
}

// In a fresh run: nothing has loaded libcurl yet.
TEST(HttpGet, PlainHttpNeverLoadsLibcurl) {
  agenttest::ExpectPassesInFreshRun([] {
    ProxyEnv env;
    peers::ScriptServer srv;
    srv.SetFile("/a.sh", "body");
    ASSERT_TRUE(HttpGet(srv.base() + "a.sh").ok());
    ASSERT_TRUE(ProxyForUrl(srv.base() + "a.sh").ok());
    env.Set("http_proxy", "http://127.0.0.1:" + std::to_string(srv.port()));
    ASSERT_TRUE(HttpGet("http://scripts.example.invalid/a.sh").ok());
    EXPECT_FALSE(curlMapped());
    EXPECT_FALSE(NeedsCurl(srv.base() + "a.sh"));
    EXPECT_TRUE(NeedsCurl("https://127.0.0.1/a.sh"));
    EXPECT_FALSE(NeedsCurl(""));
  });
}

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

// Times and waits differ from run to run; the rest of a text must not.
std::string steady(const std::string& text) {
  return std::regex_replace(text, std::regex("after [0-9]+ m"), "after N m");
}

// The agent's own client against libcurl, on the same loopback peers: the
// same request bytes, the same answer, the same error texts.
TEST(HttpGet, AgreesWithLibcurlByteForByte) {
  using namespace std::chrono_literals;
  using peers::RawHttpServer;
  ProxyEnv env;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  RawHttpServer v4({{0ms, ok}});
  RawHttpServer v6({{0ms, ok}}, {.ipv6 = true});
  const std::string p4 = std::to_string(v4.port());
  struct Request {
    std::string url;
    std::string proxy;  // http_proxy
    const RawHttpServer* srv;
  } requests[] = {
      {v4.base() + "/plugins/", "", &v4},
      {"hTTp://127.0.0.1:" + p4, "", &v4},
      {v4.base() + "/a/./b/../c/..?x=/../1#frag", "", &v4},
      {v4.base() + "/a//b/%2e%2e/\"{}|^`'<>;=", "", &v4},
      {"http://localhost:" + p4 + "/x", "", &v4},
      {v6.base() + "/x.sh", "", &v6},
      {"http://[::1]:" + std::to_string(v6.port()), "", &v6},
      {"http://scripts.example.invalid:8080/s/a.sh?q", "127.0.0.1:" + p4, &v4},
      {"http://Scripts.Example.Invalid:80/s/../a.sh", "http://127.0.0.1:" + p4, &v4},
      {"http://scripts.example.invalid/s", "http://u%2Fx:p%21w@127.0.0.1:" + p4, &v4},
      {"http://scripts.example.invalid/s", "http://user@127.0.0.1:" + p4, &v4},
      {"http://scripts.example.invalid/s", "https://127.0.0.1:" + p4, &v4},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(r.url + " proxy " + r.proxy);
    if (!r.proxy.empty()) env.Set("http_proxy", r.proxy);
    ASSERT_FALSE(NeedsCurl(r.url));
    EXPECT_EQ(*ProxyForUrl(r.url), *CurlProxyForUrl(r.url));
    auto theirs = CurlGet(r.url, {});
    auto ours = HttpGet(r.url);
    ASSERT_TRUE(theirs.ok()) << theirs.error().message();
    ASSERT_TRUE(ours.ok()) << ours.error().message();
    EXPECT_EQ(ours->Status, theirs->Status);
    EXPECT_EQ(ours->Body, theirs->Body);
    auto heads = r.srv->Requests();
    ASSERT_GE(heads.size(), 2u);
    EXPECT_EQ(heads.back(), heads[heads.size() - 2]);
    ::unsetenv("http_proxy");
  }

  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  struct Fault {
    const char* name;
    std::string reply;
    bool hold;
    size_t max;
  } faults[] = {
      {"empty reply", "", false, 100},
      {"HTTP/0.9", "hello there\r\n\r\n", false, 100},
      {"status line cut", "HTTP/1.1 200 OK", false, 100},
      {"version", "HTTP/1.2 200 OK\r\n\r\n", false, 100},
      {"no code", "HTTP/1.1 \r\n\r\n", false, 100},
      {"code", "HTTP/1.1 99 OK\r\n\r\n", false, 100},
      {"field without colon", head + "bogus\r\nContent-Length: 2\r\n\r\nhi", false, 100},
      {"negative length", head + "Content-Length: -1\r\n\r\nhi", false, 100},
      {"short body", head + "Content-Length: 10\r\n\r\nabc", false, 100},
      {"headers cut", head + "Content-Length: 2\r\n", false, 100},
      {"bad chunk", chunked + "zz\r\n", false, 100},
      {"long chunk size", chunked + "ffffffffffffffffff\r\nhi\r\n0\r\n\r\n", false, 100},
      {"chunk end", chunked + "2\r\nhiXX0\r\n\r\n", false, 100},
      {"chunks cut", chunked + "5\r\nab", false, 100},
      {"length over the cap", head + "Content-Length: 5\r\n\r\nhello", false, 4},
      {"chunks over the cap", chunked + "5\r\nhello\r\n0\r\n\r\n", false, 4},
      {"close-delimited over the cap", "HTTP/1.0 200 OK\r\n\r\nhello", false, 4},
      {"no answer", "", true, 100},
      {"part of the body", head + "Content-Length: 10\r\n\r\nabc", true, 100},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    // One connection at a time each, and some are held to the end.
    RawHttpServer forCurl({{0ms, f.reply}}, {.hold = f.hold});
    RawHttpServer forUs({{0ms, f.reply}}, {.hold = f.hold});
    HttpGetOptions opt;
    opt.Timeout = f.hold ? 300ms : 10s;
    opt.MaxBody = f.max;
    auto theirs = CurlGet(forCurl.base() + "/x", opt);
    auto ours = HttpGet(forUs.base() + "/x", opt);
    ASSERT_FALSE(theirs.ok());
    ASSERT_FALSE(ours.ok());
    EXPECT_EQ(steady(ours.error().message()), steady(theirs.error().message()));
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(peers::FreeLoopbackPort());
  EXPECT_EQ(steady(HttpGet(closed).error().message()),
            steady(CurlGet(closed, {}).error().message()));
  env.Set("http_proxy", closed);
  EXPECT_EQ(steady(HttpGet("http://scripts.example.invalid/").error().message()),
            steady(CurlGet("http://scripts.example.invalid/", {}).error().message()));
}

}  // namespace
}  // namespace agent::sys
