// Statistics counters of back-end delivery and the two gauge families that
// mirror how many connections each pool has dialled.
//
// The counters are process-wide and read by the statistics snapshot at any
// time without a lock: sums grow by atomic addition, latencies are stored
// atomically and a maximum is raised with a compare-and-swap loop
// (`RaiseMax`), so a concurrent larger value is never lost.
//
// The families are defined for the whole life of the process: exposed names
// "transfer_connections_create" and "heartbeat_connections_create", help
// "connections create nums", one label "connections". Like the collectors'
// families they show in the exposition only once registered
// (`RegisterConnGauges`, done once at program initialisation); until then
// setting them does nothing. Safe to set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace prometheus {
class Gauge;
template <typename T>
class Family;
}  // namespace prometheus

namespace agent::rpc {

// Connections dialled for the transfer pool / the heartbeat pool since start.
inline std::atomic<int64_t> TransferCreateGrpcConnections{0};
inline std::atomic<int64_t> HbsCreateGrpcConnections{0};
// Metric values delivered by Update since start.
inline std::atomic<int64_t> TransferSuccessNum{0};
// `Latency` of the last successful Update, and the largest one.
inline std::atomic<int64_t> TransferCurrentLatency{0};
inline std::atomic<int64_t> TransferMaxLatency{0};

// Raises `max` to `v` when `v` is larger.
void RaiseMax(std::atomic<int64_t>& max, int64_t v);

class ConnGaugeFamily {
 public:
  constexpr ConnGaugeFamily(std::string_view ns, std::string_view subsystem, std::string_view name,
                            std::string_view help, std::string_view label)
      : ns_(ns), subsystem_(subsystem), name_(name), help_(help), label_(label) {}
  ConnGaugeFamily(const ConnGaugeFamily&) = delete;
  ConnGaugeFamily& operator=(const ConnGaugeFamily&) = delete;

  // Namespace, subsystem and name joined by "_".
  std::string FullName() const;
  std::string_view Help() const { return help_; }
  std::string_view Label() const { return label_; }

  // Sets the gauge of one label value; nothing while unregistered.
  void Set(std::string_view labelValue, double v);
  // Registers the family with the process-wide metrics registry; an error
  // (and no change) when the registry already holds a family of its name.
  common::Error Register();
  prometheus::Family<prometheus::Gauge>* Family() const {
    return family_.load(std::memory_order_acquire);
  }

 private:
  std::string_view ns_, subsystem_, name_, help_, label_;
  std::atomic<prometheus::Family<prometheus::Gauge>*> family_{nullptr};
};

inline constinit ConnGaugeFamily TransferConnCreateNums{"transfer", "connections", "create",
                                                        "connections create nums", "connections"};
inline constinit ConnGaugeFamily HbsConnCreateNums{"heartbeat", "connections", "create",
                                                   "connections create nums", "connections"};

// Registers TransferConnCreateNums, then HbsConnCreateNums; the first error.
common::Error RegisterConnGauges();

// A call that got a newly dialled connection: adds 1 to the pool's creation
// counter, then sets the family's gauge ("TransferCreate" / "HbsCreate") to
// the value the addition gave. Calls of one pool take turns, so after each
// the gauge shows the counter.
void CountTransferConnCreated();
void CountHbsConnCreated();

}  // namespace agent::rpc
