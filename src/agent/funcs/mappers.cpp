/*
 * Builds the process-wide collector table from the configured periods and hands it out read-only.
 * BuildMappers takes seven periods in one configuration read and maps each through period, so
 * anything below 1 becomes 60. It then replaces the table with fifteen rows, each a list of named
 * collectors and its period. Mappers returns a reference to that same table, and every row without
 * a period of its own shares the transfer period.
 */
#include "agent/funcs/mappers.h"

#include "agent/config/config.h"
#include "agent/funcs/cpu_metrics.h"
#include "agent/funcs/df_metrics.h"
#include "agent/funcs/filled_data_metrics.h"
#include "agent/funcs/iostats_metrics.h"
#include "agent/funcs/kernel_log_metrics.h"
#include "agent/funcs/loadavg_metrics.h"
#include "agent/funcs/mem_metrics.h"
#include "agent/funcs/net_metrics.h"
#include "agent/funcs/open_file_num.h"
#include "agent/funcs/port_metrics.h"
#include "agent/funcs/process_metrics.h"
#include "agent/funcs/process_status.h"
#include "agent/funcs/self_metrics.h"
#include "agent/funcs/socket_stat_metrics.h"
#include "agent/funcs/top_metrics.h"

namespace agent::funcs {

namespace {

std::vector<FuncsAndInterval>& table() {
  // Allocated once and never freed, so the table stays valid even while static objects are being
  // destroyed at exit.
  static std::vector<FuncsAndInterval>& t = *new std::vector<FuncsAndInterval>;
  return t;
}

Collector fn(const char* name, std::optional<MetricList> (*f)()) {
  // The name is the package path, a point and the given name: fn("Top", Top) gives
  // "agent/funcs.Top".
  return Collector{std::string("agent/funcs.") + name, f};
}

// Zero and negative periods fall back to 60 s: period(0) and period(-5) give 60, and period(1)
// gives 1.
int64_t period(int64_t seconds) { return seconds < 1 ? 60 : seconds; }

struct Periods {
  int64_t transfer, cpu, net, mem, load, diskio, agent;
};

}  // namespace

void BuildMappers() {
  // The periods are copied out of the record in one read, so the rows keep this moment's values
  // and later changes to the record never reach them.
  Periods p = config::Read([](const config::GlobalConfig& c) {
    return Periods{c.Transfer.Interval, c.Interval.Cpu,    c.Interval.Net,  c.Interval.Mem,
                   c.Interval.Load,     c.Interval.DiskIo, c.Interval.Agent};
  });
  const int64_t transfer = period(p.transfer);

  // One row per line, in table order; a collector joins its row as
  // fn("Name", Name).
  table() = {
      {{fn("PortMetrics", PortMetrics), fn("ProcessMetricsSafe", ProcessMetricsSafe),
        fn("ProcessStatus", ProcessStatus)},
       transfer},  // 0: ports, watched processes, process states
      {{fn("IOStatsMetrics", IOStatsMetrics)}, period(p.diskio)},  // 1: block devices
      {{fn("Top", Top), fn("SocketStatSummaryMetrics", SocketStatSummaryMetrics)},
       transfer},                                                // 2: top processes, socket summary
      {{fn("LoadAvgMetrics", LoadAvgMetrics)}, period(p.load)},  // 3: load averages
      {{fn("MemMetrics", MemMetrics)}, period(p.mem)},           // 4: memory
      {{fn("CpuMetrics", CpuMetrics)}, period(p.cpu)},           // 5: processors
      {{fn("NetMetrics", NetMetrics)}, period(p.net)},           // 6: network interfaces
      {{fn("DfMetrics", DfMetrics)}, transfer},                  // 7: file systems
      {{fn("AgentMetrics", AgentMetrics)}, period(p.agent)},     // 8: the agent itself
      {{fn("ProcessPercent", ProcessPercent)}, transfer},        // 9: threads against pid_max
      {{fn("AgentAddrResolution", AgentAddrResolution)}, transfer},  // 10: address resolution
      {{fn("AgentRetry", AgentRetry)}, transfer},                    // 11: send retries
      {{fn("FilledDataMetrics", FilledDataMetrics)}, transfer},      // 12: resend buffer volume
      {{fn("KernelLog", KernelLog)}, transfer},                      // 13: kernel log
      {{fn("OpenFileNum", OpenFileNum)}, transfer},                  // 14: open files
  };
}

const std::vector<FuncsAndInterval>& Mappers() { return table(); }

}  // namespace agent::funcs
