// The server list of a client and its rotation.
//
// `Init` resolves every "host:port" item to its addresses and shuffles them.
// `Next` steps to the following server and marks the step that comes back to
// the server of the last established session (or, before any session, to the
// first server): that step ends a pass, and the client gives up instead of
// dialling it. `Connected` records the current server as that of the last
// session. All methods take the provider's own lock and may be called from
// any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/thread_annotations.h"

namespace quillon::zk {

class DNSHostProvider {
 public:
  common::Error Init(const std::vector<std::string>& items);
  // The next server and whether this step ends the pass.
  std::pair<std::string, bool> Next();
  void Connected();
  size_t Len() const;

 private:
  mutable common::Mutex mu;
  std::vector<std::string> servers AGENT_GUARDED_BY(mu);
  int curr AGENT_GUARDED_BY(mu) = -1;
  int last AGENT_GUARDED_BY(mu) = -1;
};

// Shuffles uniformly from the process-wide pseudo-random source.
void shuffleStrings(std::vector<std::string>& v);

}  // namespace quillon::zk
