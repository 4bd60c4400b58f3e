#include "agent/toolkits/sys/http_client/plain_http.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "peers/scripts/raw_http_server.h"
#include "peers/zookeeper/loopback.h"
#include "testing/wait.h"

namespace agent::sys {
namespace {

using namespace std::chrono_literals;
using peers::RawHttpServer;
using Step = RawHttpServer::Step;

HttpGetOptions limit(std::chrono::milliseconds t, size_t maxBody = 64u << 20) {
  HttpGetOptions o;
  o.Timeout = t;
  o.MaxBody = maxBody;
  return o;
}

common::Result<HttpResponse> get(const std::string& url, const std::string& proxy = "",
                                 const HttpGetOptions& opt = {}) {
  auto parsed = ParsePlainUrl(url);
  if (!parsed) return common::Error("not a plain URL: " + url);
  return PlainGet(*parsed, proxy, opt);
}

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

TEST(PlainGet, WritesTheRequestOfTheUrlDirectOrThroughTheProxy) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  RawHttpServer v4({{0ms, ok}});
  RawHttpServer v6({{0ms, ok}}, {.ipv6 = true});
  const std::string p4 = std::to_string(v4.port());
  const std::string proxy = "http://127.0.0.1:" + p4;
  struct Case {
    std::string url;
    std::string proxy;
    bool v6;
    std::string head;
  } cases[] = {
      {v4.base() + "/plugins/", "", false,
       "GET /plugins/ HTTP/1.1\r\nHost: 127.0.0.1:" + p4 + "\r\nAccept: */*\r\n\r\n"},
      {"HTTP://127.0.0.1:" + p4, "", false,
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p4 + "\r\nAccept: */*\r\n\r\n"},
      {v4.base() + "/a/./b/../c/..?x=/../1#frag", "", false,
       "GET /a/?x=/../1 HTTP/1.1\r\nHost: 127.0.0.1:" + p4 + "\r\nAccept: */*\r\n\r\n"},
      {v6.base() + "/x.sh", "", true,
       "GET /x.sh HTTP/1.1\r\nHost: [::1]:" + std::to_string(v6.port()) +
           "\r\nAccept: */*\r\n\r\n"},
      {"http://scripts.example.invalid:8080/s/a.sh?q", proxy, false,
       "GET http://scripts.example.invalid:8080/s/a.sh?q HTTP/1.1\r\n"
       "Host: scripts.example.invalid:8080\r\nAccept: */*\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
      {"http://Scripts.Example.Invalid:80/s/a.sh", proxy, false,
       "GET http://Scripts.Example.Invalid/s/a.sh HTTP/1.1\r\nHost: Scripts.Example.Invalid\r\n"
       "Accept: */*\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
      // "u/x:p!w" and "user:"
      {"http://scripts.example.invalid/s", "http://u%2Fx:p%21w@127.0.0.1:" + p4, false,
       "GET http://scripts.example.invalid/s HTTP/1.1\r\nHost: scripts.example.invalid\r\n"
       "Proxy-Authorization: Basic dS94OnAhdw==\r\nAccept: */*\r\n"
       "Proxy-Connection: Keep-Alive\r\n\r\n"},
      {"http://scripts.example.invalid/s", "http://user@127.0.0.1:" + p4, false,
       "GET http://scripts.example.invalid/s HTTP/1.1\r\nHost: scripts.example.invalid\r\n"
       "Proxy-Authorization: Basic dXNlcjo=\r\nAccept: */*\r\n"
       "Proxy-Connection: Keep-Alive\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const RawHttpServer& srv = c.v6 ? v6 : v4;
    size_t before = srv.Requests().size();
    auto got = get(c.url, c.proxy);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Status, 200);
    EXPECT_EQ(got->Body, "hi");
    ASSERT_EQ(srv.Requests().size(), before + 1);
    EXPECT_EQ(srv.Requests().back(), c.head);
  }
}

TEST(PlainGet, OneTimeLimitCoversTheWholeExchange) {
  struct Case {
    const char* name;
    std::vector<Step> reply;
    std::string error;  // a pattern
  } cases[] = {
      {"no answer", {}, "Operation timed out after [0-9]+ milliseconds with 0 bytes received"},
      {"head, then part of the body",
       {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}},
       "Operation timed out after [0-9]+ milliseconds with 3 out of 10 bytes received"},
      // Every piece comes well within the limit; the whole does not.
      {"a slow trickle of chunks",
       {{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {100ms, "1\r\na\r\n"},
        {100ms, "1\r\nb\r\n"},
        {100ms, "1\r\nc\r\n"},
        {100ms, "1\r\nd\r\n"},
        {100ms, "1\r\ne\r\n"},
        {100ms, "1\r\nf\r\n"},
        {100ms, "1\r\ng\r\n"},
        {100ms, "1\r\nh\r\n"},
        {100ms, "1\r\ni\r\n"},
        {100ms, "1\r\nj\r\n"},
        {100ms, "0\r\n\r\n"}},
       "Operation timed out after [0-9]+ milliseconds with [1-9] bytes received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer srv(c.reply, {.hold = true});
    auto t0 = std::chrono::steady_clock::now();
    auto got = get(srv.base() + "/slow", "", limit(450ms));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(matches(got.error().message(), c.error)) << got.error().message();
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(PlainGet, ConnectionsAndLookupsEndAtTheLimitAndSayWhy) {
  // A listener whose queue is full: the next connection is never answered.
  int port = 0;
  int full = peers::ListenLoopback(0, &port);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::listen(full, 0), 0);
  std::vector<int> waiting;
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    waiting.push_back(fd);
  }
  // The queue (backlog 0: one connection) is full once a handshake is done.
  ASSERT_TRUE(agenttest::WaitUntil([&] {
    for (int fd : waiting) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        return true;
      }
    }
    return false;
  }));
  auto stuck = get("http://127.0.0.1:" + std::to_string(port) + "/", "", limit(300ms));
  ASSERT_FALSE(stuck.ok());
  EXPECT_TRUE(matches(stuck.error().message(), "Connection timed out after [0-9]+ milliseconds"))
      << stuck.error().message();
  for (int fd : waiting) ::close(fd);
  ::close(full);

  const int closed = peers::FreeLoopbackPort();
  const std::string refused =
      "port " + std::to_string(closed) + " after [0-9]+ ms: Couldn't connect to server";
  auto direct = get("http://127.0.0.1:" + std::to_string(closed) + "/");
  ASSERT_FALSE(direct.ok());
  EXPECT_TRUE(matches(direct.error().message(), "Failed to connect to 127.0.0.1 " + refused))
      << direct.error().message();
  auto viaProxy =
      get("http://scripts.example.invalid/", "http://127.0.0.1:" + std::to_string(closed));
  ASSERT_FALSE(viaProxy.ok());
  EXPECT_TRUE(matches(viaProxy.error().message(), "Failed to connect to 127.0.0.1 " + refused))
      << viaProxy.error().message();

  // Names go through the lookup; a lookup that hangs is given up at the limit.
  RawHttpServer srv({{0ms, "HTTP/1.0 200 OK\r\n\r\nby name"}});
  auto byName = get("http://localhost:" + std::to_string(srv.port()) + "/x");
  ASSERT_TRUE(byName.ok()) << byName.error().message();
  EXPECT_EQ(byName->Body, "by name");

  SetLookupForTest(
      [](const std::string& host, const std::string&, std::vector<common::net::Endpoint>*) {
        if (host == "hangs.test") std::this_thread::sleep_for(2s);
        return EAI_NONAME;
      });
  auto hangs = get("http://hangs.test/x", "", limit(300ms));
  ASSERT_FALSE(hangs.ok());
  EXPECT_TRUE(matches(hangs.error().message(), "Resolving timed out after [0-9]+ milliseconds"))
      << hangs.error().message();
  EXPECT_EQ(get("http://unknown.test/x").error().message(), "Could not resolve host: unknown.test");
  EXPECT_EQ(get("http://scripts.example.invalid/x", "http://proxy.test:3128").error().message(),
            "Could not resolve proxy: proxy.test");
  SetLookupForTest(nullptr);
}

TEST(PlainGet, StopsReadingAtTheBodyCap) {
  // Far more than the cap in many chunks, and the connection kept open: the
  // client ends at the cap instead of reading on to the limit.
  std::vector<Step> reply = {{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}};
  for (int i = 0; i < 64; ++i) reply.push_back({0ms, "400\r\n" + std::string(1024, 'x') + "\r\n"});
  RawHttpServer srv(reply, {.hold = true});
  auto t0 = std::chrono::steady_clock::now();
  auto got = get(srv.base() + "/big", "", limit(5s, 10000));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "response body exceeds 10000 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  RawHttpServer closeDelimited(
      {{0ms, "HTTP/1.0 200 OK\r\n\r\n"}, {50ms, "part one, "}, {50ms, "part two"}});
  auto whole = get(closeDelimited.base() + "/");
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->Body, "part one, part two");
}

TEST(ParsePlainUrl, TakesOnlyWhatItWritesUnchanged) {
  for (const char* url :
       {"http://h/", "http://h", "HtTp://a-b_c.d.e:65535/p?q#f", "http://10.1.2.3:8080/x",
        "http://[::1]/", "http://[::ffff:127.0.0.1]:80/", "http://123.example/"}) {
    EXPECT_TRUE(ParsePlainUrl(url)) << url;
  }
  // libcurl reads these in ways of its own (other spellings of addresses,
  // credentials, encodings); they are left to it.
  for (const char* url : {"",
                          "https://h/",
                          "ftp://h/",
                          "http:/h/",
                          "http:///x",
                          "http://u:p@h/",
                          "http://@h/",
                          "http://127.1/",
                          "http://0x7f.0.0.1/",
                          "http://0177.0.0.1/",
                          "http://127.000.0.1/",
                          "http://999.0.0.1/",
                          "http://1.2.3.4.5/",
                          "http://12345/",
                          "http://a..b/",
                          "http://h./",
                          "http://[::1%25lo]/",
                          "http://[0:0::1]/",
                          "http://[::1/",
                          "http://h:/",
                          "http://h:0/",
                          "http://h:080/",
                          "http://h:65536/",
                          "http://h/a b",
                          "http://h/\xc3\xa9",
                          "http://h/\t",
                          "http://h\\x/",
                          "http://:80/"}) {
    EXPECT_FALSE(ParsePlainUrl(url)) << url;
  }
  auto u = ParsePlainUrl("http://[::1]:8080/a/b/../../../c?d#e");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->port, "8080");
  EXPECT_EQ(u->authority, "[::1]:8080");
  EXPECT_EQ(u->target, "/c?d");
}

}  // namespace
}  // namespace agent::sys
