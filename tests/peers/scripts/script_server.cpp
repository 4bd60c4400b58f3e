/*
 * Serves scripted GET responses through httplib on loopback. One handler matches every path. It
 * records the target, counts it in flight, and looks up the entry by path, answering 404 when the
 * path has none. After an optional delay it sends the body, or, for a held path, streams half of
 * it and waits on cv_. mu_ guards files_, requests_, inFlight_ and stopping_. cv_ is notified on
 * every request, completion, Remove, Release and stop, which serves both WaitForCount and the held
 * streams.
 */
#include "peers/scripts/script_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>

namespace peers {

namespace {
// Absolute targets (through a proxy) are looked up by their path.
std::string pathOf(const std::string& target) {
  auto scheme = target.find("://");
  if (scheme == std::string::npos) return target;
  auto slash = target.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : target.substr(slash);
}
}  // namespace

ScriptServer::ScriptServer() : server_(std::make_unique<httplib::Server>()) {
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // httplib may leave target empty, in which case the path is recorded instead.
    std::string target = req.target.empty() ? req.path : req.target;
    std::string path = pathOf(target);
    Entry e;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(target);
      // In-flight counts and recorded requests are keyed by the full target, while files are keyed
      // by path.
      ++inFlight_[target];
      auto it = files_.find(path);
      if (it == files_.end()) {
        e.status = 404;
        e.body = "404 page not found\n";
      } else {
        // The entry is copied under the lock, so later SetFile calls do not change a reply already
        // chosen. Only held is re-read while streaming.
        e = it->second;
      }
    }
    cv_.notify_all();
    auto done = [this, target] {
      std::lock_guard lock(mu_);
      --inFlight_[target];
      cv_.notify_all();
    };
    // The delay runs outside the lock, before any byte is sent.
    if (e.delay.count() > 0) std::this_thread::sleep_for(e.delay);
    res.status = e.status;
    if (!e.held) {
      res.set_content(e.body, "application/octet-stream");
      done();
      return;
    }
    // A held path sends half of its body, then waits for Release.
    auto shared = std::make_shared<std::string>(e.body);
    res.set_content_provider(
        shared->size(), "application/octet-stream",
        [this, shared, path](size_t offset, size_t, httplib::DataSink& sink) {
          // For a 10-byte body, the first call writes bytes 0–4. httplib then calls again at
          // offset 5, which waits and writes the last 5.
          size_t half = shared->size() / 2;
          if (offset < half) {
            sink.write(shared->data() + offset, half - offset);
            return true;
          }
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] {
            auto it = files_.find(path);
            // The wait ends on Release, on Remove, or when the server stops.
            return stopping_ || it == files_.end() || !it->second.held;
          });
          lock.unlock();
          sink.write(shared->data() + offset, shared->size() - offset);
          return true;
        },
        [done](bool) { done(); });
  });
  // Returns the bound port, or a negative value on failure. The wait below is skipped in that
  // case.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (port_ > 0 && !server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptServer::~ScriptServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Stopped after the notify, so held streams have already been woken to finish.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ScriptServer::base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void ScriptServer::SetFile(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mu_);
  // Only body and status change. An earlier Hold or SetDelay on the path stays in effect.
  Entry& e = files_[path];
  e.body = std::move(body);
  e.status = status;
}

void ScriptServer::Remove(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }
  // Wakes held streams of the path. Later requests of it get 404.
  cv_.notify_all();
}

void ScriptServer::Hold(const std::string& path) {
  std::lock_guard lock(mu_);
  // On a path never set, this creates an entry that serves an empty 200 body. SetDelay does the
  // same.
  files_[path].held = true;
}

void ScriptServer::Release(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it != files_.end()) it->second.held = false;
  }
  cv_.notify_all();
}

void ScriptServer::SetDelay(const std::string& path, std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  files_[path].delay = d;
}

std::vector<std::string> ScriptServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int ScriptServer::Count(const std::string& target) const {
  std::lock_guard lock(mu_);
  // Exact string match, so a request through a proxy counts only under its absolute URL.
  return static_cast<int>(std::count(requests_.begin(), requests_.end(), target));
}

int ScriptServer::InFlight(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = inFlight_.find(target);
  return it == inFlight_.end() ? 0 : it->second;
}

bool ScriptServer::WaitForCount(const std::string& target, int n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout,
                      [&] { return std::count(requests_.begin(), requests_.end(), target) >= n; });
}

}  // namespace peers
