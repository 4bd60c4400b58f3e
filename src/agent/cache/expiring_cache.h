// A small in-memory key-value cache whose entries expire.
//
// Every store gives the entry the cache's default lifetime again, so an entry
// lives that long after its last store; an expired entry reads as absent.
// Expired entries are dropped by a purge that runs at most once per purge
// period, on the first access after the period has passed, so an idle cache
// costs nothing and a busy one never keeps more than one period of dead
// entries. Time comes from the monotonic reading of the process clock
// (common/base/clock.h), so a step of the time of day neither ages nor
// revives an entry.
//
// Thread-safety: all methods may be called from any thread; the cache locks
// itself. Values are copied in and out, so a value type that is shared
// between threads (a shared_ptr to a locked record) must guard itself.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/base/clock.h"
#include "common/base/thread_annotations.h"

namespace agent::cache {

template <class V>
class ExpiringCache {
 public:
  using Duration = std::chrono::nanoseconds;

  ExpiringCache(Duration defaultLifetime, Duration purgeEvery)
      : lifetime_(defaultLifetime), purgeEvery_(purgeEvery) {
    nextPurge_ = common::GetClock().Monotonic() + purgeEvery_;
  }

  // Stores the value under the key with the default lifetime.
  void Set(const std::string& key, V value) {
    auto now = common::GetClock().Monotonic();
    common::MutexLock lock(mu_);
    purgeIfDue(now);
    items_.insert_or_assign(key, Item{std::move(value), now + lifetime_});
  }

  // The live value of the key, or nothing.
  std::optional<V> Get(const std::string& key) {
    auto now = common::GetClock().Monotonic();
    common::MutexLock lock(mu_);
    purgeIfDue(now);
    auto it = items_.find(key);
    if (it == items_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }

  // The live value of the key, or a new one made by `make()` when there is
  // none; either way stored again with the default lifetime. One step, so two
  // callers never end up with two different values for one key.
  template <class F>
  V Touch(const std::string& key, F&& make) {
    auto now = common::GetClock().Monotonic();
    common::MutexLock lock(mu_);
    purgeIfDue(now);
    auto it = items_.find(key);
    if (it == items_.end() || it->second.expires <= now) {
      it = items_.insert_or_assign(key, Item{make(), now}).first;
    }
    it->second.expires = now + lifetime_;
    return it->second.value;
  }

  // Entries held, expired ones not yet purged included.
  size_t Len() {
    common::MutexLock lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    V value;
    std::chrono::steady_clock::time_point expires;
  };

  void purgeIfDue(std::chrono::steady_clock::time_point now) AGENT_REQUIRES(mu_) {
    if (now < nextPurge_) return;
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second.expires <= now) {
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
    nextPurge_ = now + purgeEvery_;
  }

  const Duration lifetime_;
  const Duration purgeEvery_;
  common::Mutex mu_;
  std::unordered_map<std::string, Item> items_ AGENT_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point nextPurge_ AGENT_GUARDED_BY(mu_);
};

}  // namespace agent::cache
