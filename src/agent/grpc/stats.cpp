/*
 * Publishes the number of newly created connections as Prometheus gauges. Register builds a gauge
 * family in the agent's registry and publishes it through an atomic pointer, so Set does nothing
 * until registration succeeds and afterwards writes the labelled child. Each Count function bumps
 * an atomic counter and copies the new total into its gauge.
 */
#include "agent/grpc/stats.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <exception>
#include <mutex>

#include "agent/define/gauges.h"

namespace agent::rpc {

// A lock-free maximum: compare_exchange_weak reloads cur when it fails, so the loop ends once v is
// no longer above the stored value. E.g. with max at 5, v = 9 stores 9, while v = 3 leaves 5.
void RaiseMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load();
  while (v > cur && !max.compare_exchange_weak(cur, v)) {
  }
}

std::string ConnGaugeFamily::FullName() const {
  return std::string(ns_) + "_" + std::string(subsystem_) + "_" + std::string(name_);
}

void ConnGaugeFamily::Set(std::string_view labelValue, double v) {
  // The acquire load pairs with the release store in Register, so a non-null family is seen fully
  // built.
  auto* f = family_.load(std::memory_order_acquire);
  if (f == nullptr) return;
  try {
    f->Add({{std::string(label_), std::string(labelValue)}}).Set(v);
  } catch (const std::exception&) {
    // Only invalid label names throw, and ours is fixed and valid.
  }
}

common::Error ConnGaugeFamily::Register() {
  // A heap-allocated mutex that is never destroyed; it serialises all registrations, whichever
  // family makes them.
  static std::mutex& mu = *new std::mutex;
  std::lock_guard lock(mu);
  try {
    auto& family = prometheus::BuildGauge()
                       .Name(FullName())
                       .Help(std::string(help_))
                       .Register(agent::define::MetricsRegistry());
    family_.store(&family, std::memory_order_release);
  } catch (const std::exception& e) {
    return common::Error("register gauge " + FullName() + ": " + e.what());
  }
  return {};
}

common::Error RegisterConnGauges() {
  // Stops at the first failure, so the heartbeat gauge is not registered when the transfer gauge
  // fails.
  if (common::Error err = TransferConnCreateNums.Register(); !err.ok()) return err;
  return HbsConnCreateNums.Register();
}

void CountTransferConnCreated() {
  // The atomic counter keeps counting even before registration; once the gauge is registered, it
  // receives the full total.
  TransferCreateGrpcConnections.fetch_add(1);
  TransferConnCreateNums.Set("TransferCreate",
                             static_cast<double>(TransferCreateGrpcConnections.load()));
}

void CountHbsConnCreated() {
  HbsCreateGrpcConnections.fetch_add(1);
  HbsConnCreateNums.Set("HbsCreate", static_cast<double>(HbsCreateGrpcConnections.load()));
}

}  // namespace agent::rpc
