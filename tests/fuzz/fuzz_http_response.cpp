// The reading of an HTTP response by the agent's own client (the address
// probe, the plug-in script download): any bytes a server may send.
//
// Layout of an input: byte 0 picks the size of the pieces the bytes arrive
// in (1 to 256), byte 1 the body cap (0 to 1020 bytes, in steps of 4); the
// rest is what the server sends before it closes the connection.
//
// Beyond "no crash, no hang, no leak": the outcome does not depend on how the
// bytes are split; an error is one of the reader's own texts; a read
// response has a three-digit status and a body within the cap, of exactly the
// announced length when one was announced.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/toolkits/sys/http_client/http_response.h"
#include "fuzz_check.h"

namespace {

struct Outcome {
  std::string error;
  long status = 0;
  std::string body;
  int64_t expected = -1;
  bool operator==(const Outcome&) const = default;
};

Outcome read(std::string_view bytes, size_t maxBody, size_t piece) {
  agent::sys::HttpResponseReader r(maxBody);
  Outcome out;
  for (size_t off = 0; off < bytes.size() && !r.Complete(); off += piece) {
    if (common::Error err = r.Feed(bytes.substr(off, piece)); !err.ok()) {
      out.error = err.message();
      return out;
    }
  }
  if (!r.Complete()) {
    if (common::Error err = r.End(); !err.ok()) {
      out.error = err.message();
      return out;
    }
  }
  out.status = r.Status();
  out.expected = r.Expected();
  out.body = r.TakeBody();
  return out;
}

bool knownError(const std::string& e) {
  for (std::string_view prefix :
       {"Empty reply from server", "Received HTTP/0.9 when not allowed", "Unsupported HTTP version",
        "Unsupported response code in HTTP response", "Header without colon",
        "Invalid Content-Length: value", "transfer closed with ", "response body exceeds ",
        "response headers exceed ", "Illegal or missing hexadecimal sequence in chunked-encoding",
        "Too long hexadecimal number in chunked-encoding",
        "Malformed encoding found in chunked-encoding", "Unsupported transfer encoding: "}) {
    if (e.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = size_t{data[0]} + 1;
  const size_t maxBody = size_t{data[1]} * 4;
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  Outcome whole = read(bytes, maxBody, bytes.size() + 1);
  Outcome pieces = read(bytes, maxBody, piece);
  fuzz::FuzzCheck(whole == pieces, "the outcome depends on how the bytes arrive");
  if (!whole.error.empty()) {
    fuzz::FuzzCheck(knownError(whole.error), "unknown error: " + whole.error);
    return 0;
  }
  fuzz::FuzzCheck(whole.status >= 100 && whole.status <= 999, "status out of range");
  fuzz::FuzzCheck(whole.body.size() <= maxBody, "body beyond the cap");
  fuzz::FuzzCheck(whole.expected < 0 || whole.body.size() == static_cast<size_t>(whole.expected),
                  "body not of the announced length");
  return 0;
}
