#include "agent/grpc/delivery_counters.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <exception>
#include <mutex>

#include "agent/define/gauges.h"

namespace agent::rpc {

void RaiseMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load();
  while (v > cur && !max.compare_exchange_weak(cur, v)) {
  }
}

std::string ConnGaugeFamily::FullName() const {
  return std::string(ns_) + "_" + std::string(subsystem_) + "_" + std::string(name_);
}

void ConnGaugeFamily::Set(std::string_view labelValue, double v) {
  auto* f = family_.load(std::memory_order_acquire);
  if (f == nullptr) return;
  try {
    f->Add({{std::string(label_), std::string(labelValue)}}).Set(v);
  } catch (const std::exception&) {
    // Only invalid label names throw, and ours is fixed and valid.
  }
}

common::Error ConnGaugeFamily::Register() {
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
  if (common::Error err = TransferConnCreateNums.Register(); !err.ok()) return err;
  return HbsConnCreateNums.Register();
}

namespace {

// The gauge is set with the value this dial's addition gave, and additions
// and sets of one pool take turns: dials ending at the same time would
// otherwise let an older value land last and leave the gauge below the
// counter. The counter itself stays readable without the lock.
void countCreated(std::mutex& mu, std::atomic<int64_t>& counter, ConnGaugeFamily& family,
                  std::string_view label) {
  std::lock_guard lock(mu);
  const int64_t now = counter.fetch_add(1) + 1;
  family.Set(label, static_cast<double>(now));
}

}  // namespace

void CountTransferConnCreated() {
  static std::mutex& mu = *new std::mutex;
  countCreated(mu, TransferCreateGrpcConnections, TransferConnCreateNums, "TransferCreate");
}

void CountHbsConnCreated() {
  static std::mutex& mu = *new std::mutex;
  countCreated(mu, HbsCreateGrpcConnections, HbsConnCreateNums, "HbsCreate");
}

}  // namespace agent::rpc
