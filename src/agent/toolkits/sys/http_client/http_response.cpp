/*
 * Reads one HTTP response through a state machine fed with arbitrary byte pieces. In the line
 * states, bytes build up in `line_` until a "\n", the line loses a final CR, and `line` dispatches
 * it to the status, header, chunk-size, chunk-end or trailer handling. `headersEnd` then picks the
 * body framing, and the body states copy bytes through `takeBody`, which enforces the cap. `End`
 * decides what a closed connection means in each state. `fail` stores the first error, empties the
 * body and makes every later call return that same error.
 */
#include "agent/toolkits/sys/http_client/http_response.h"

#include <algorithm>
#include <limits>

namespace agent::sys {

namespace {

constexpr std::string_view kPrefix = "HTTP/";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -1 for a character that is not a hex digit, which ends a chunk-size number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `s` can still become a status line.
bool mayBeStatusLine(std::string_view s) {
  // Compares only as many bytes as `s` holds: "HT" may still become a status line, "HX" cannot.
  size_t n = std::min(s.size(), kPrefix.size());
  return s.substr(0, n) == kPrefix.substr(0, n);
}

// Only blanks and tabs are trimmed, which are the white space allowed around field values and
// chunk extensions.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `lower` must already be lower case; only ASCII letters of `s` are folded.
bool equalsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

common::Error HttpResponseReader::fail(std::string message) {
  state_ = State::kFailed;
  // The body is emptied so that a failed response never hands out a partial body.
  body_.clear();
  err_ = common::Error(std::move(message));
  return err_;
}

common::Error HttpResponseReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (state_) {
      // Bytes after a whole response are dropped without error.
      case State::kDone:
        return {};
      case State::kFailed:
        return err_;
      case State::kBody:
      case State::kChunkData: {
        size_t n = bytes.size();
        // Close framing takes every byte; chunk data and an announced length take at most `left_`.
        // With `left_` 3 and 10 bytes, 3 go to the body and the other 7 go round the loop in the
        // next state.
        if (state_ == State::kChunkData || framing_ == Framing::kLength) {
          n = static_cast<size_t>(std::min<uint64_t>(left_, n));
          left_ -= n;
        }
        if (common::Error err = takeBody(bytes.substr(0, n)); !err.ok()) return err;
        bytes.remove_prefix(n);
        // A finished chunk must be followed by an empty line before the next size line.
        if (left_ == 0 && state_ == State::kChunkData) {
          state_ = State::kChunkEnd;
        } else if (left_ == 0 && framing_ == Framing::kLength) {
          state_ = State::kDone;
        }
        break;
      }
      default: {
        // The states that read lines.
        size_t end = bytes.find('\n');
        std::string_view part = bytes.substr(0, end);
        if (state_ == State::kStatus) {
          // Checks the first five bytes of the status line while they arrive, combining the held
          // part and the new part: "HT" held plus "TP/1.1 200" gives "HTTP/". Non-HTTP data thus
          // fails without waiting for a line end that may never come.
          std::string start = line_.substr(0, kPrefix.size());
          start.append(part.substr(0, kPrefix.size() - start.size()));
          if (!mayBeStatusLine(start)) return fail("Received HTTP/0.9 when not allowed");
        }
        // Status, header and trailer lines count toward the shared header total; chunk lines are
        // limited only one by one.
        const bool counted =
            state_ == State::kStatus || state_ == State::kHeaders || state_ == State::kTrailers;
        if (line_.size() + part.size() > kMaxHeaderBytes ||
            (counted && headerBytes_ + part.size() > kMaxHeaderBytes)) {
          // A too-long line inside the chunked body is reported as an encoding error rather than
          // as a header overflow.
          if (!counted) return fail("Malformed encoding found in chunked-encoding");
          return fail("response headers exceed " + std::to_string(kMaxHeaderBytes) + " bytes");
        }
        // The +1 counts the "\n" when this piece ends the line.
        if (counted) headerBytes_ += part.size() + (end == std::string_view::npos ? 0 : 1);
        line_.append(part);
        // An unfinished line stays in `line_` until a later piece ends it.
        if (end == std::string_view::npos) return {};
        bytes.remove_prefix(end + 1);
        // Moved out and then cleared, so `line_` is surely empty for the next line before `line`
        // can change state.
        std::string text = std::move(line_);
        line_.clear();
        if (!text.empty() && text.back() == '\r') text.pop_back();
        // The handler may fail, or change the state so that the remaining bytes are read as body.
        if (common::Error err = line(text); !err.ok()) return err;
        break;
      }
    }
  }
  return {};
}

common::Error HttpResponseReader::line(std::string_view text) {
  switch (state_) {
    case State::kStatus:
      return statusLine(text);
    case State::kHeaders:
      if (text.empty()) return headersEnd();
      return headerField(text);
    case State::kChunkSize:
      return chunkSize(text);
    case State::kChunkEnd:
      // The line that ends chunk data must be empty; any text there fails the response.
      if (!text.empty()) return fail("Malformed encoding found in chunked-encoding");
      state_ = State::kChunkSize;
      return {};
    case State::kTrailers:
      // Trailer fields are skipped until the empty line that ends the response.
      if (text.empty()) state_ = State::kDone;
      return {};
    default:
      return {};
  }
}

common::Error HttpResponseReader::statusLine(std::string_view text) {
  if (text.substr(0, kPrefix.size()) != kPrefix) return fail("Received HTTP/0.9 when not allowed");
  std::string_view rest = text.substr(kPrefix.size());
  const std::string unsupported = "Unsupported HTTP version in response";
  if (rest.empty() || !isDigit(rest[0])) return fail(unsupported);
  // Major and minor are single digits: "HTTP/1.1 200 OK" gives 1 and 1, and "HTTP/2 200" has no
  // dot and gets minor 0.
  int major = rest[0] - '0', minor = 0;
  rest.remove_prefix(1);
  if (!rest.empty() && rest[0] == '.') {
    if (rest.size() < 2 || !isDigit(rest[1])) return fail(unsupported);
    minor = rest[1] - '0';
    rest.remove_prefix(2);
  } else if (major != 2) {
    minor = 0;
  }
  // A space must follow the version, so "HTTP/1.10 200" fails here with "0 200" left.
  if (rest.empty() || rest[0] != ' ') return fail(unsupported);
  // Only 1.0, 1.1 and 2.0 pass; "HTTP/0.9 200" is refused as version (0.9).
  if (!((major == 1 && minor <= 1) || (major == 2 && minor == 0))) {
    return fail("Unsupported HTTP version (" + std::to_string(major) + "." + std::to_string(minor) +
                ") in response");
  }
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  size_t digits = 0;
  while (digits < rest.size() && isDigit(rest[digits])) ++digits;
  if (digits == 0) return fail(unsupported);
  // Exactly three digits with no leading zero: "2000" and "099" are refused.
  if (digits != 3 || rest[0] == '0') return fail("Unsupported response code in HTTP response");
  status_ = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  // 101 answers no upgrade the agent asked for: it is taken as the answer.
  interim_ = status_ < 200 && status_ != 101;
  // The framing is reset for each status line so an interim response's fields never frame the
  // final body.
  framing_ = Framing::kNone;
  chunked_ = false;
  length_ = -1;
  state_ = State::kHeaders;
  return {};
}

common::Error HttpResponseReader::headerField(std::string_view text) {
  // A folded line continues the field before it; neither framing field is
  // ever folded by a server worth reading.
  if (text[0] == ' ' || text[0] == '\t') return {};
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fail("Header without colon");
  std::string_view name = text.substr(0, colon);
  std::string_view value = trim(text.substr(colon + 1));
  if (equalsLower(name, "content-length")) {
    size_t digits = 0;
    while (digits < value.size() && isDigit(value[digits])) ++digits;
    if (digits == 0) return fail("Invalid Content-Length: value");
    int64_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
      int d = value[i] - '0';
      // A length too large for int64_t is held at INT64_MAX, which the body cap then refuses
      // instead of letting it wrap.
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
        v = std::numeric_limits<int64_t>::max();
        break;
      }
      v = v * 10 + d;
    }
    // Only the leading digits count, and a later Content-Length replaces an earlier one.
    length_ = v;
  } else if (equalsLower(name, "transfer-encoding")) {
    // The agent asks for no coding; chunked framing is all it reads.
    chunked_ = false;
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view coding = trim(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (coding.empty() || equalsLower(coding, "identity")) continue;
      if (!equalsLower(coding, "chunked")) {
        return fail("Unsupported transfer encoding: " + std::string(coding));
      }
      chunked_ = true;
    }
  }
  return {};
}

common::Error HttpResponseReader::headersEnd() {
  if (interim_) {
    // Back to reading a status line; `headerBytes_` is not reset, so interim headers count toward
    // the limit.
    state_ = State::kStatus;
    return {};
  }
  // 204 and 304 end with no body whatever their fields say.
  if (status_ == 204 || status_ == 304) {
    state_ = State::kDone;
    return {};
  }
  // Chunked framing wins over Content-Length when both were sent.
  if (chunked_) {
    framing_ = Framing::kChunked;
    state_ = State::kChunkSize;
    return {};
  }
  if (length_ >= 0) {
    framing_ = Framing::kLength;
    // A length over the cap is refused before any body byte is read.
    if (static_cast<uint64_t>(length_) > maxBody_) {
      return fail("response body exceeds " + std::to_string(maxBody_) + " bytes");
    }
    left_ = static_cast<uint64_t>(length_);
    state_ = left_ == 0 ? State::kDone : State::kBody;
    return {};
  }
  // With no framing field the body lasts until the peer closes, which `End` accepts as complete.
  framing_ = Framing::kClose;
  state_ = State::kBody;
  return {};
}

common::Error HttpResponseReader::chunkSize(std::string_view text) {
  size_t digits = 0;
  uint64_t size = 0;
  while (digits < text.size() && hexValue(text[digits]) >= 0) {
    // A 17th hex digit would not fit in 64 bits; leading zeros count as digits too.
    if (digits == 16) return fail("Too long hexadecimal number in chunked-encoding");
    size = size << 4 | static_cast<uint64_t>(hexValue(text[digits]));
    ++digits;
  }
  std::string_view rest = trim(text.substr(digits));
  // After the digits only blanks or a ";" extension may follow: "1a;x=y" is accepted, "1g" is
  // refused.
  if (digits == 0 || (!rest.empty() && rest[0] != ';')) {
    return fail("Illegal or missing hexadecimal sequence in chunked-encoding");
  }
  // The zero-size chunk ends the data; trailers come next.
  if (size == 0) {
    state_ = State::kTrailers;
    return {};
  }
  // The whole announced chunk is checked against the room left before any of its data arrives;
  // `body_` never exceeds `maxBody_`, so the subtraction cannot wrap.
  if (size > maxBody_ - body_.size()) {
    return fail("response body exceeds " + std::to_string(maxBody_) + " bytes");
  }
  left_ = size;
  state_ = State::kChunkData;
  return {};
}

common::Error HttpResponseReader::takeBody(std::string_view bytes) {
  // Compared as room left, so adding sizes can never overflow.
  if (bytes.size() > maxBody_ - body_.size()) {
    return fail("response body exceeds " + std::to_string(maxBody_) + " bytes");
  }
  body_.append(bytes);
  return {};
}

common::Error HttpResponseReader::End() {
  switch (state_) {
    case State::kDone:
      return {};
    case State::kFailed:
      return err_;
    case State::kStatus:
      return fail("Empty reply from server");
    case State::kHeaders:
      // Fields that stop at the end of the connection end there.
      if (common::Error err = headersEnd(); !err.ok()) return err;
      return End();
    case State::kBody:
      if (framing_ == Framing::kClose) {
        state_ = State::kDone;
        return {};
      }
      // A close before the announced length is reached, with `left_` bytes still owed.
      return fail("transfer closed with " + std::to_string(left_) + " bytes remaining to read");
    default:
      // A close inside chunked framing, whether in a size line, chunk data or trailers, is never a
      // whole response.
      return fail("transfer closed with outstanding read data remaining");
  }
}

}  // namespace agent::sys
