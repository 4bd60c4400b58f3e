/*
 * Parses the host's /proc/net/dev into one NetIf per interface row, adding In and Out totals. When
 * the interface's speed file gives a positive rate, it also gives the byte counters as a
 * percentage of one second at that rate. NetIfs reads through a ProcFile kept for the life of the
 * process and hands the text to parseNetDev. parseNetDev reads the speed file once per kept row
 * and stamps each row with its own clock reading.
 */
#include "agent/toolkits/sys/proc/net_dev.h"

#include <array>
#include <string_view>

#include "agent/toolkits/sys/fields.h"
#include "common/base/clock.h"
#include "common/base/hostpath.h"
#include "common/base/number.h"
#include "common/file/file.h"
#include "common/file/proc_file.h"

namespace agent::sys {

namespace {

// Link speed in Mbit/s; 0 when none can be read.
int64_t linkSpeed(const std::string& iface) {
  auto text = common::file::ToString(common::HostPath("/sys/class/net/" + iface + "/speed"));
  if (!text.ok()) return 0;
  // Whitespace around the number, such as the trailing newline, is trimmed before parsing; text
  // that is no number gives 0.
  return common::ParseInt64(TrimSpace(*text)).value_or(0);
}

// 100 * bytes * 8 / link, the bit count taken in integers while it fits.
double percentOfLink(int64_t bytes, double link) {
  int64_t bits;
  // When the product overflows int64 it is taken in doubles instead.
  double b = __builtin_mul_overflow(bytes, BITS_PER_BYTE, &bits)
                 ? static_cast<double>(bytes) * BITS_PER_BYTE
                 : static_cast<double>(bits);
  return 100 * b / link;
}

// Counters near the top of the range wrap, as the kernel's own do.
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

common::Result<std::vector<NetIf>> parseNetDev(std::string_view text,
                                               const std::vector<std::string>& onlyPrefix) {
  std::vector<NetIf> out;
  std::vector<std::string_view> f;
  for (std::string_view l; NextLine(text, l);) {
    size_t colon = l.find(':');
    // The two header lines have no colon and are skipped this way.
    if (colon == std::string_view::npos) continue;
    std::string_view name = TrimSpace(l.substr(0, colon));
    if (!onlyPrefix.empty()) {
      bool pass = false;
      for (const auto& p : onlyPrefix) {
        if (name.starts_with(p)) {
          pass = true;
          break;
        }
      }
      if (!pass) continue;
    }
    FieldsInto(l.substr(colon + 1), f);
    if (f.size() != 16) continue;
    // Fields 1 and 9 are the received and sent packet counts.
    if (f[1] == "0" && f[9] == "0") continue;

    std::array<int64_t, 16> v{};
    // A counter that does not parse is taken as 0 rather than failing the call.
    for (size_t i = 0; i < 16; ++i) v[i] = common::ParseInt64(f[i]).value_or(0);
    NetIf n;
    n.Iface = std::string(name);
    n.InBytes = v[0], n.InPackages = v[1], n.InErrors = v[2], n.InDropped = v[3];
    n.InFifoErrs = v[4], n.InFrameErrs = v[5], n.InCompressed = v[6], n.InMulticast = v[7];
    n.OutBytes = v[8], n.OutPackages = v[9], n.OutErrors = v[10], n.OutDropped = v[11];
    n.OutFifoErrs = v[12], n.OutCollisions = v[13], n.OutCarrierErrs = v[14];
    n.OutCompressed = v[15];
    n.TotalBytes = wrapAdd(n.InBytes, n.OutBytes);
    n.TotalPackages = wrapAdd(n.InPackages, n.OutPackages);
    n.TotalErrors = wrapAdd(n.InErrors, n.OutErrors);
    n.TotalDropped = wrapAdd(n.InDropped, n.OutDropped);

    int64_t speed = linkSpeed(n.Iface);
    int64_t linkBits;
    if (speed > 0 && !__builtin_mul_overflow(speed, MILLION_BIT, &linkBits)) {
      double link = static_cast<double>(linkBits);
      // Example: a speed of 1000 gives 1e9 bits per second, and 125,000,000 bytes are 1e9 bits, so
      // InPercent is 100.
      n.InPercent = percentOfLink(n.InBytes, link);
      n.OutPercent = percentOfLink(n.OutBytes, link);
    }
    n.TS = common::GetClock().Now();
    n.Mono = common::GetClock().Monotonic();
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

common::Result<std::vector<NetIf>> NetIfs(const std::vector<std::string>& onlyPrefix) {
  static common::file::ProcFile& file = *new common::file::ProcFile("/proc/net/dev");
  return file.Read([&](std::string_view text) -> common::Result<std::vector<NetIf>> {
    return parseNetDev(text, onlyPrefix);
  });
}

}  // namespace agent::sys
