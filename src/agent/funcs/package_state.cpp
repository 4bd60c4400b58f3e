/*
 * Holds the package's shared state as function-local statics that are allocated once and never
 * destroyed. The watched-process and port lists sit in Swapped holders. A setter builds a new
 * immutable list and swaps the pointer under a mutex. A getter returns a shared pointer, which
 * keeps its list alive even after a later swap.
 */
#include "agent/funcs/package_state.h"

#include <mutex>

namespace agent::funcs {

namespace {

template <class T>
class Swapped {
 public:
  std::shared_ptr<const T> Get() {
    std::lock_guard lock(mu_);
    return v_;
  }
  void Set(T v) {
    // The new list is built before the lock is taken, so the lock covers only the pointer swap.
    auto next = std::make_shared<const T>(std::move(v));
    std::lock_guard lock(mu_);
    v_ = std::move(next);
  }

 private:
  std::mutex mu_;
  // Starts as an empty list, so Get never returns null before the first Set.
  std::shared_ptr<const T> v_ = std::make_shared<const T>();
};

Swapped<std::vector<tessal3::MonitorProcess>>& monitorProcesses() {
  static auto& v = *new Swapped<std::vector<tessal3::MonitorProcess>>;
  return v;
}

Swapped<std::vector<uint32_t>>& ports() {
  static auto& v = *new Swapped<std::vector<uint32_t>>;
  return v;
}

}  // namespace

const common::Error& LimitUnable() {
  static const common::Error& e =
      *new common::Error("/etc/security/limits.conf is commented, limit unable");
  return e;
}

const std::map<int32_t, std::string>& ProcessType() {
  static const auto& m = *new std::map<int32_t, std::string>{{1, "cmd"}, {2, "arg"}};
  return m;
}

const std::map<std::string, define::Metric>& ProcessStatusMetricMap() {
  static const auto& m = *new std::map<std::string, define::Metric>{
      {"R", define::ProcCountStatusR},
      {"D", define::ProcCountStatusD},
      {"S", define::ProcCountStatusS},
      {"Z", define::ProcCountStatusZ},
  };
  return m;
}

std::map<int32_t, double>& GProcessCPUMap() {
  static auto& m = *new std::map<int32_t, double>;
  return m;
}

std::shared_mutex& GProcessCPUMapLocker() {
  static auto& mu = *new std::shared_mutex;
  return mu;
}

std::shared_ptr<const std::vector<tessal3::MonitorProcess>> MonitorProcesses() {
  return monitorProcesses().Get();
}
void SetMonitorProcesses(std::vector<tessal3::MonitorProcess> list) {
  monitorProcesses().Set(std::move(list));
}
std::shared_ptr<const std::vector<uint32_t>> Ports() { return ports().Get(); }
void SetPorts(std::vector<uint32_t> list) { ports().Set(std::move(list)); }

}  // namespace agent::funcs
