#include "agent/http/httplib/translate.h"

#include <memory>
#include <string>
#include <utility>

namespace agent::http::impl {

Request FromLibrary(httplib::Request& from) {
  Request to;
  to.method = from.method;
  to.target = from.target;
  to.path = from.path;
  to.version = from.version;
  // The library reads the headers again when it writes the reply (the
  // connection and encoding it answers with), so they are copied.
  for (const auto& [k, v] : from.headers) to.headers.emplace_hint(to.headers.end(), k, v);
  for (const auto& [k, v] : from.params) to.params.emplace_hint(to.params.end(), k, v);
  to.body = std::move(from.body);
  return to;
}

void ToLibrary(Response&& from, httplib::Response& to) {
  to.status = from.status;
  // The library compresses a non-empty body of a textual type on its own
  // whenever the request accepts it; a reply of known length given through a
  // content provider goes out as it is.
  const bool provided = from.as_is && !from.body.empty();
  std::string type;
  if (provided) {
    // The content provider sets the Content-Type header itself.
    if (auto it = from.headers.find("Content-Type"); it != from.headers.end()) {
      type = std::move(it->second);
      from.headers.erase(it);
    }
  }
  for (const auto& [k, v] : from.headers) to.set_header(k, v);
  if (!provided) {
    to.body = std::move(from.body);
    return;
  }
  auto body = std::make_shared<const std::string>(std::move(from.body));
  to.set_content_provider(body->size(), type,
                          [body](size_t offset, size_t length, httplib::DataSink& sink) {
                            return sink.write(body->data() + offset, length);
                          });
}

}  // namespace agent::http::impl
