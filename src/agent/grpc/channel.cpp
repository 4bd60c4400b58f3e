#include "agent/grpc/channel.h"

#include <absl/base/internal/sysinfo.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <stdlib.h>

#include "agent/grpc/address.h"
#include "agent/grpc/single_send_proxy.h"

namespace agent::rpc {

namespace {

grpc::ChannelArguments baseArguments() {
  grpc::ChannelArguments args;
  // Without it, channels to one target would share one TCP connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Batches are small and far apart: the bandwidth-delay probe only costs
  // pings and wake-ups. Retries are the batcher's own (three attempts per
  // side, then the resend buffer); gRPC's would buffer every request again.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  return args;
}

// The runtime's mutexes, the first time one of them is contended, measure
// the processor's clock rate once, which begins with reading a file that
// may not exist ("/sys/devices/system/cpu/cpu0/tsc_freq_khz") and so leaves
// errno at ENOENT. gRPC's connect reads errno after locking such a mutex;
// if the first contention falls there, a connection in progress is taken
// for one that failed ("No such file or directory"), and the first call on
// it fails. The measurement is made here, before any connection, instead.
void measureClockRateOnce() {
  static const double rate = absl::base_internal::NominalCPUFrequency();
  (void)rate;
}

std::shared_ptr<grpc::Channel> dial(const std::string& addr, const grpc::ChannelArguments& args) {
  measureClockRateOnce();
  // The explicit scheme keeps an address from being read as another kind of
  // target ("unix:...").
  auto channel =
      grpc::CreateCustomChannel("dns:///" + addr, grpc::InsecureChannelCredentials(), args);
  // Start connecting now, in the background.
  channel->GetState(true);
  return channel;
}

}  // namespace

void InitGrpcRuntime() {
  // The runtime reads the setting when it starts; the reference taken here
  // is never given back, so it never restarts and reads it again.
  static const char kBackupPoll[] = "GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS";
  const bool preset = std::getenv(kBackupPoll) != nullptr;
  if (!preset) setenv(kBackupPoll, "0", 1);
  grpc_init();
  measureClockRateOnce();
  // Children (plug-ins, probes) get the environment the agent was given.
  if (!preset) unsetenv(kBackupPoll);
}

common::Result<std::shared_ptr<grpc::Channel>> DialPooled(const std::string& addr) {
  if (common::Error err = CheckAddress(addr); !err.ok()) return err;
  grpc::ChannelArguments args = baseArguments();
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return dial(addr, args);
}

common::Result<std::shared_ptr<grpc::Channel>> DialSingle(const std::string& addr) {
  if (common::Error err = CheckAddress(addr); !err.ok()) return err;
  auto proxy = ProxyFor(ProxyFromEnvironment(), addr);
  if (!proxy.ok()) return proxy.error();
  grpc::ChannelArguments args = baseArguments();
  if (proxy->empty()) {
    // gRPC would otherwise apply its own reading of the environment.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  } else {
    args.SetString(GRPC_ARG_HTTP_PROXY, *proxy);
  }
  return dial(addr, args);
}

std::chrono::system_clock::time_point DeadlineAfter(int64_t seconds) {
  // Beyond a century the deadline means "never"; the cap keeps the sum from
  // overflowing the clock's range.
  constexpr int64_t kCap = int64_t{100} * 366 * 86400;
  if (seconds > kCap) seconds = kCap;
  return std::chrono::system_clock::now() + std::chrono::seconds(seconds);
}

grpc::Status ExpiredDeadline(const grpc::ClientContext& ctx) {
  if (ctx.deadline() <= std::chrono::system_clock::now()) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  }
  return grpc::Status::OK;
}

bool Failed(grpc::Channel& channel) {
  grpc_connectivity_state s = channel.GetState(false);
  return s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN;
}

}  // namespace agent::rpc
