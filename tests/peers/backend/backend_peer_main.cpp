// backend_peer: the back-end test peer as a program, for demonstrations.
//
//   backend_peer [-port N] [-mode answer|unavailable|stall] [-invalid N]
//
// Listens on 127.0.0.1:N (0 or no -port: a free port), writes
// "listening on 127.0.0.1:<port>" and then one line per metric value of each
// transfer request ("Update <SessionId> <Ip> <value>", the value in the text
// format; a request without values gives one line with "(no values)") and one
// line per heartbeat request, until SIGINT or SIGTERM. Tokens are never
// printed.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "common/base/number.h"
#include "peers/backend/backend_peer.h"

namespace {

std::mutex outMu;

void line(const std::string& s) {
  std::lock_guard lock(outMu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

template <class Req>
void printValues(const std::string& name, const Req& req) {
  std::string head = name + " " + req.sessionid() + " " + req.ip();
  if (req.metricvalues_size() == 0) line(head + " (no values)");
  for (const auto& v : req.metricvalues()) line(head + " " + v.ShortDebugString());
}

void print(const peers::BackendPeer::Call& c) {
  if (const auto* r = dynamic_cast<const tessal3::TransferRequest*>(c.request.get())) {
    printValues("Update", *r);
  } else if (const auto* s = dynamic_cast<const tessal3::TransferStringRequest*>(c.request.get())) {
    printValues("StringUpdate", *s);
  } else {
    std::string method = c.method.substr(c.method.rfind('/') + 1);
    line(method + " " + c.request->ShortDebugString());
  }
}

int usage() {
  std::cerr << "usage: backend_peer [-port N] [-mode answer|unavailable|stall] [-invalid N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  auto mode = peers::BackendPeer::Mode::kAnswer;
  int64_t invalid = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "-port") {
      auto n = common::ParseInt64(v);
      if (!n || *n < 0 || *n > 65535) return usage();
      port = static_cast<int>(*n);
    } else if (a == "-mode") {
      if (v == "answer") {
        mode = peers::BackendPeer::Mode::kAnswer;
      } else if (v == "unavailable") {
        mode = peers::BackendPeer::Mode::kUnavailable;
      } else if (v == "stall") {
        mode = peers::BackendPeer::Mode::kStall;
      } else {
        return usage();
      }
    } else if (a == "-invalid") {
      auto n = common::ParseInt64(v);
      if (!n) return usage();
      invalid = *n;
    } else {
      return usage();
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread starts, so only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto peer = peers::BackendPeer::Start(port);
  if (!peer) {
    std::cerr << "backend_peer: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  peer->SetMode(mode);
  peer->SetInvalid(invalid);
  peer->SetRecording(false);
  peer->SetObserver(print);
  line("listening on " + peer->address());
  int sig = 0;
  sigwait(&set, &sig);
  peer->Stop();
  return 0;
}
