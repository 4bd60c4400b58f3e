// The reading of one HTTP/1.x response to a GET, as the bytes arrive.
//
// The agent's own HTTP client (plain_http.h) hands every byte it receives to
// a reader and tells it when the connection has ended; the reader says when
// the response is whole. It takes a status line "HTTP/1.0", "HTTP/1.1" or
// "HTTP/2" with a three-digit code (lines may end in CR LF or LF alone),
// skips interim 1xx responses (but 101), reads the header fields for the body's
// framing only, and reads the body by "Transfer-Encoding: chunked" (trailers
// skipped), else by "Content-Length" (the last one given), else up to the end
// of the connection; 204 and 304 have none. Bytes after a whole response are
// ignored.
//
// Errors are final and worded as the agent's transfers have always reported
// them ("Empty reply from server", "Received HTTP/0.9 when not allowed",
// "transfer closed with N bytes remaining to read", ...); a body larger than
// the cap is refused as soon as that is known: "response body exceeds N
// bytes". Header fields beyond kMaxHeaderBytes are refused too.
//
// One reader per response; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace agent::sys {

class HttpResponseReader {
 public:
  // The status lines and header fields of a response, together.
  static constexpr size_t kMaxHeaderBytes = 100 << 10;

  explicit HttpResponseReader(size_t maxBody) : maxBody_(maxBody) {}

  // The next bytes of the connection. After an error or a whole response
  // further bytes change nothing.
  common::Error Feed(std::string_view bytes);
  // The peer has closed the connection: an error unless that ends a whole
  // response.
  common::Error End();

  bool Complete() const { return state_ == State::kDone; }
  long Status() const { return status_; }
  // The body bytes taken so far (decoded from chunks), and the length the
  // response announced (-1 when it did not).
  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }
  int64_t Expected() const { return framing_ == Framing::kLength ? length_ : -1; }

 private:
  enum class State {
    kStatus,
    kHeaders,
    kChunkSize,
    kChunkData,
    kChunkEnd,
    kTrailers,
    kBody,
    kDone,
    kFailed,
  };
  enum class Framing { kNone, kLength, kChunked, kClose };

  common::Error fail(std::string message);
  // One whole line (without its line end) in the state that reads lines.
  common::Error line(std::string_view text);
  common::Error statusLine(std::string_view text);
  common::Error headerField(std::string_view text);
  common::Error headersEnd();
  common::Error chunkSize(std::string_view text);
  common::Error takeBody(std::string_view bytes);

  const size_t maxBody_;
  State state_ = State::kStatus;
  std::string line_;        // the part of a line read so far
  size_t headerBytes_ = 0;  // of the response being read, interim ones included
  bool interim_ = false;    // the headers read belong to a 1xx response
  long status_ = 0;
  Framing framing_ = Framing::kNone;
  bool chunked_ = false;
  int64_t length_ = -1;  // Content-Length; INT64_MAX when it does not fit
  uint64_t left_ = 0;    // of the current chunk or of the announced length
  std::string body_;
  common::Error err_;  // the first error, final
};

}  // namespace agent::sys
