#include "agent/toolkits/sys/http_client/http_response.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::sys {
namespace {

struct Outcome {
  bool completeBeforeEnd = false;
  long status = 0;
  std::string body;
  std::string error;  // "" none
};

// Feeds `bytes` in pieces of `step` bytes, then the end of the connection
// (unless the response was whole before it).
Outcome read(const std::string& bytes, size_t maxBody, size_t step) {
  HttpResponseReader r(maxBody);
  Outcome out;
  for (size_t off = 0; off < bytes.size(); off += step) {
    if (common::Error err = r.Feed(std::string_view(bytes).substr(off, step)); !err.ok()) {
      out.error = err.message();
      return out;
    }
  }
  out.completeBeforeEnd = r.Complete();
  if (common::Error err = r.End(); !err.ok()) {
    out.error = err.message();
    return out;
  }
  out.status = r.Status();
  out.body = r.TakeBody();
  return out;
}

TEST(HttpResponseReader, FramesTheBodyAndWordsEveryFault) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    size_t max;
    bool whole;  // complete before the connection ends
    long status;
    std::string body;
    std::string error;
  } cases[] = {
      {"length", ok + "Content-Length: 5\r\n\r\nhello and more", 100, true, 200, "hello", ""},
      {"length, LF only", "HTTP/1.0 404 Not Found\nContent-Length: 2\n\nhi", 100, true, 404, "hi",
       ""},
      {"last length wins", ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 100, true, 200,
       "abc", ""},
      {"length with trailing junk", ok + "content-length:  2x \r\n\r\nhi", 100, true, 200, "hi",
       ""},
      {"zero length", ok + "Content-Length: 0\r\n\r\n", 100, true, 200, "", ""},
      {"close-delimited HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nuntil the end", 100, false, 200,
       "until the end", ""},
      {"headers cut by the end", ok + "Server: x\r\n", 100, false, 200, "", ""},
      {"HTTP/2 status line", "HTTP/2 200\r\nContent-Length: 2\r\n\r\nhi", 100, true, 200, "hi", ""},
      {"code without reason", "HTTP/1.1 302\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", 100,
       true, 302, "", ""},
      {"interim 100 skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 100, true,
       200, "hi", ""},
      {"204 and 304 have no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 100,
       true, 304, "", ""},
      {"folded line ignored", ok + "X-A: 1\r\n  more\r\nContent-Length: 1\r\n\r\nz", 100, true, 200,
       "z", ""},
      {"chunked with extension and trailer",
       chunked + "2;name=v\r\nhi\r\nA\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n", 100, true, 200,
       "hi0123456789", ""},
      {"chunked wins over length",
       ok + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 100,
       true, 200, "hi", ""},
      {"body exactly at the cap", ok + "Content-Length: 4\r\n\r\nabcd", 4, true, 200, "abcd", ""},
      {"chunked body exactly at the cap", chunked + "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n", 4, true, 200,
       "abcd", ""},

      {"nothing", "", 100, false, 0, "", "Empty reply from server"},
      {"status line cut", "HTTP/1.1 200 OK", 100, false, 0, "", "Empty reply from server"},
      {"not HTTP", "hello", 100, false, 0, "", "Received HTTP/0.9 when not allowed"},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", 100, false, 0, "",
       "Unsupported HTTP version (1.2) in response"},
      {"HTTP/3", "HTTP/3 200\r\n\r\n", 100, false, 0, "",
       "Unsupported HTTP version (3.0) in response"},
      {"no code", "HTTP/1.1 \r\n\r\n", 100, false, 0, "", "Unsupported HTTP version in response"},
      {"two-digit code", "HTTP/1.1 99 OK\r\n\r\n", 100, false, 0, "",
       "Unsupported response code in HTTP response"},
      {"four-digit code", "HTTP/1.1 1000 OK\r\n\r\n", 100, false, 0, "",
       "Unsupported response code in HTTP response"},
      {"field without colon", ok + "bogus\r\n\r\n", 100, false, 0, "", "Header without colon"},
      {"negative length", ok + "Content-Length: -1\r\n\r\n", 100, false, 0, "",
       "Invalid Content-Length: value"},
      {"body short of its length", ok + "Content-Length: 10\r\n\r\nabc", 100, false, 0, "",
       "transfer closed with 7 bytes remaining to read"},
      {"length beyond the cap", ok + "Content-Length: 5\r\n\r\nhello", 4, false, 0, "",
       "response body exceeds 4 bytes"},
      {"length beyond any number", ok + "Content-Length: 99999999999999999999999\r\n\r\n", 4, false,
       0, "", "response body exceeds 4 bytes"},
      {"close-delimited beyond the cap", "HTTP/1.0 200 OK\r\n\r\nhello", 4, false, 0, "",
       "response body exceeds 4 bytes"},
      {"chunk beyond the cap", chunked + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 4, false, 0, "",
       "response body exceeds 4 bytes"},
      {"bad chunk size", chunked + "zz\r\n", 100, false, 0, "",
       "Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"long chunk size", chunked + "ffffffffffffffffff\r\nhi\r\n", 100, false, 0, "",
       "Too long hexadecimal number in chunked-encoding"},
      {"chunk not ended by a line end", chunked + "2\r\nhiXX\r\n0\r\n\r\n", 100, false, 0, "",
       "Malformed encoding found in chunked-encoding"},
      {"chunks cut by the end", chunked + "5\r\nab", 100, false, 0, "",
       "transfer closed with outstanding read data remaining"},
      {"last chunk without its blank line", chunked + "2\r\nhi\r\n0\r\n", 100, false, 0, "",
       "transfer closed with outstanding read data remaining"},
      {"other transfer coding", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", 100, false, 0, "",
       "Unsupported transfer encoding: gzip"},
      {"header fields beyond the limit",
       ok + "X-Big: " + std::string(HttpResponseReader::kMaxHeaderBytes, 'x') + "\r\n\r\n", 100,
       false, 0, "", "response headers exceed 102400 bytes"},
  };
  for (const Case& c : cases) {
    for (size_t step : {c.bytes.size() + 1, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      Outcome got = read(c.bytes, c.max, step);
      EXPECT_EQ(got.error, c.error);
      if (!c.error.empty()) continue;
      EXPECT_EQ(got.completeBeforeEnd, c.whole);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.body);
    }
  }
}

TEST(HttpResponseReader, KnowsHowMuchOfTheBodyCame) {
  HttpResponseReader withLength(100);
  ASSERT_TRUE(withLength.Feed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc").ok());
  EXPECT_EQ(withLength.Body(), "abc");
  EXPECT_EQ(withLength.Expected(), 10);
  HttpResponseReader chunks(100);
  ASSERT_TRUE(chunks.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab").ok());
  EXPECT_EQ(chunks.Body(), "ab");
  EXPECT_EQ(chunks.Expected(), -1);
  // An error is final.
  HttpResponseReader bad(100);
  EXPECT_FALSE(bad.Feed("junk").ok());
  EXPECT_EQ(bad.Feed("HTTP/1.1 200 OK\r\n\r\n").message(), "Received HTTP/0.9 when not allowed");
  EXPECT_EQ(bad.End().message(), "Received HTTP/0.9 when not allowed");
}

}  // namespace
}  // namespace agent::sys
