// A route table served on a real listener on 127.0.0.1 (a free port) for the
// HTTP tests, with small client helpers. The listener is stopped and its
// connection threads are waited for when the fixture ends.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/http/server.h"

namespace agent::http::test {

class Served {
 public:
  explicit Served(std::vector<Route> routes, size_t maxConnections = kMaxConnections)
      : srv_(std::make_unique<Listener>(maxConnections)) {
    Mount(*srv_, std::move(routes));
    auto bound = srv_->Bind("127.0.0.1", 0);
    if (bound.ok()) port_ = *bound;
    thread_ = std::thread([this] { err_ = srv_->Serve(); });
  }
  ~Served() {
    srv_->Stop();
    thread_.join();
  }
  int port() const { return port_; }
  Listener& listener() { return *srv_; }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    c.set_write_timeout(120, 0);
    return c;
  }

 private:
  std::unique_ptr<Listener> srv_;
  int port_ = 0;
  common::Error err_;
  std::thread thread_;
};

}  // namespace agent::http::test
