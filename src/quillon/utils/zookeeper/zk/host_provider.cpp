/*
 * Resolves the configured server items into a shuffled list of addresses and walks it round-robin,
 * flagging the step that comes back to the last session's server so the caller knows a whole pass
 * failed. Init must succeed first: it fills the list that Next and Connected read under the same
 * lock.
 */
#include "quillon/utils/zookeeper/zk/host_provider.h"

#include "common/base/random.h"
#include "common/base/strfmt.h"
#include "quillon/utils/zookeeper/zk/tcp.h"

namespace quillon::zk {

namespace {

// The list as "%q" writes it: ["a:1" "b:2"].
std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += common::Sprintf("%q", items[i]);
  }
  return out + "]";
}

}  // namespace

// Fisher–Yates from the end: slot i-1 is swapped with index j drawn by RandInt(i); a list of 0 or
// 1 items is left as is.
void shuffleStrings(std::vector<std::string>& v) {
  for (size_t i = v.size(); i > 1; --i) {
    auto j = static_cast<size_t>(common::RandInt(static_cast<int64_t>(i)));
    std::swap(v[i - 1], v[j]);
  }
}

common::Error DNSHostProvider::Init(const std::vector<std::string>& items) {
  std::vector<std::string> found;
  for (const std::string& item : items) {
    std::string host, port;
    if (common::Error e = SplitHostPort(item, &host, &port); !e.ok()) return e;
    std::vector<std::string> addrs;
    if (common::Error e = LookupHost(host, &addrs); !e.ok()) return e;
    for (const std::string& a : addrs) found.push_back(JoinHostPort(a, port));
  }
  // Every error returns before the lock is taken, so a failed Init leaves the stored list and
  // indices untouched.
  if (found.empty()) return common::Error("No hosts found for addresses " + quotedList(items));
  shuffleStrings(found);
  common::MutexLock lock(mu);
  servers = std::move(found);
  curr = -1;
  last = -1;
  return {};
}

std::pair<std::string, bool> DNSHostProvider::Next() {
  common::MutexLock lock(mu);
  // With 3 servers and both indices at -1, calls give 0, 1 and 2 unflagged (last becomes 0 on the
  // first), then 0 flagged; after Connected at 1, the flag falls on the next return to 1.
  curr = (curr + 1) % static_cast<int>(servers.size());
  bool retryStart = curr == last;
  if (last == -1) last = 0;
  return {servers[static_cast<size_t>(curr)], retryStart};
}

void DNSHostProvider::Connected() {
  common::MutexLock lock(mu);
  last = curr;
}

size_t DNSHostProvider::Len() const {
  common::MutexLock lock(mu);
  return servers.size();
}

}  // namespace quillon::zk
