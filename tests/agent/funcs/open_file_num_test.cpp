// The open-file collector over fixture /proc/sys/fs files and limits.conf.
#include "agent/funcs/open_file_num.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/funcs/host_metrics.h"
#include "agent/funcs/package_state.h"
#include "testing/host_tree.h"
#include "testing/log_capture.h"

namespace agent::funcs {
namespace {

using agenttest::LogCapture;

using ::testing::ElementsAre;
using ::testing::Pair;

// Lines starting with "#" are skipped, and so are the soft line and the root line. The first "*
// hard nofile" line, 65535, is the one read; the later 7 is never reached.
const char* kLimits =
    "# /etc/security/limits.conf\n"
    "#*               hard    nofile          1\n"
    "*               soft    nofile          1024\n"
    "root            hard    nofile          10\n"
    "*               hard    nofile          65535\n"
    "*               hard    nofile          7\n";

TEST(GetSysOpenFileStat, Modes) {
  agenttest::HostTree host;
  const std::string file = (host.Root() / "f").string();
  using V = std::vector<std::string>;

  // Single-line mode splits only the first line, on tabs or spaces, and ignores the rest.
  host.Write("/f", "1472\t0\t9223372036854775807\nsecond line\n");
  EXPECT_EQ(*getSysOpenFileStat(file, singleLine), (V{"1472", "0", "9223372036854775807"}));
  // This content has no "* hard nofile" line, so multi-line mode gives LimitUnable.
  EXPECT_EQ(getSysOpenFileStat(file, multiLine).error(), LimitUnable());
  // A mode other than the two named ones fails with "bad mode".
  EXPECT_EQ(getSysOpenFileStat(file, 7).error().message(), "bad mode");

  host.Write("/f", "");
  // An empty file in single-line mode also gives "bad mode", while a lone newline gives an empty
  // field list.
  EXPECT_EQ(getSysOpenFileStat(file, singleLine).error().message(), "bad mode");
  host.Write("/f", "\n");
  EXPECT_EQ(*getSysOpenFileStat(file, singleLine), V{});

  host.Write("/f", kLimits);
  EXPECT_EQ(*getSysOpenFileStat(file, multiLine), (V{"*", "hard", "nofile", "65535"}));

  host.Remove("/f");
  auto missing = getSysOpenFileStat(file, singleLine);
  ASSERT_FALSE(missing.ok());
  // A missing file fails with some error other than LimitUnable, so the two cases can be told
  // apart.
  EXPECT_NE(missing.error(), LimitUnable());
}

class OpenFileNumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::Register(
        {&define::ProOpenFileNumMax, &define::ProOpenFileNumUsed, &define::ProOpenFileUsedPercent});
    // Fixture: 1472 descriptors in use, and a kernel maximum far above the limits.conf value of
    // 65535.
    host_.Write("/proc/sys/fs/file-nr", "1472\t0\t9223372036854775807\n");
    host_.Write("/proc/sys/fs/file-max", "9223372036854775807\n");
    host_.Write("/etc/security/limits.conf", kLimits);
  }
  // The one ERROR line of a failed run.
  std::string failure() {
    LogCapture log;
    EXPECT_FALSE(OpenFileNum().has_value());
    auto lines = log.Texts(quillon::log::kError);
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines[0];
  }
  agenttest::HostTree host_;
};

TEST_F(OpenFileNumTest, UsedShareOfTheSmallerLimit) {
  auto list = OpenFileNum();
  ASSERT_TRUE(list.has_value());
  // The smaller of the two limits, 65535, wins. 1472 / 65535 is about 0.0225, which is 0 at one
  // decimal, while the gauge keeps the full fraction.
  EXPECT_THAT(fixture::Values(*list, ""),
              ElementsAre(Pair("sys.host.open.file.used", 1472),
                          Pair("sys.host.open.file.used.percent", 0),  // 0.0225 as a fraction
                          Pair("sys.host.open.file.max", 65535)));
  EXPECT_EQ(fixture::Gauge(define::ProOpenFileNumMax), 65535);
  EXPECT_EQ(fixture::Gauge(define::ProOpenFileNumUsed), 1472);
  EXPECT_DOUBLE_EQ(*fixture::Gauge(define::ProOpenFileUsedPercent), 1472.0 / 65535);

  // No usable line in limits.conf: the kernel's limit alone.
  host_.Write("/etc/security/limits.conf", "#*  hard  nofile  65535\n");
  host_.Write("/proc/sys/fs/file-max", "2000\n");
  list = OpenFileNum();
  ASSERT_TRUE(list.has_value());
  // With no usable limits line, the kernel's 2000 is the limit, and 1472 / 2000 = 0.736 is shown
  // as 0.7.
  EXPECT_THAT(fixture::Values(*list, ""), ElementsAre(Pair("sys.host.open.file.used", 1472),
                                                      Pair("sys.host.open.file.used.percent", 0.7),
                                                      Pair("sys.host.open.file.max", 2000)));
}

TEST_F(OpenFileNumTest, Failures) {
  host_.Remove("/etc/security/limits.conf");
  EXPECT_THAT(failure(), ::testing::StartsWith("[funcs][OpenFileNum] read "
                                               "/etc/security/limits.conf failed, err: open "));

  host_.Write("/etc/security/limits.conf", "* hard nofile unlimited\n");
  EXPECT_EQ(failure(),
            "[funcs][OpenFileNum] open file max local ParseFloat error: parsing "
            "\"unlimited\": invalid syntax");

  host_.Write("/etc/security/limits.conf", "* hard nofile 0\n");
  EXPECT_EQ(failure(), "[funcs][OpenFileNum] open file max is 0, not above 0");

  // limits.conf still holds the 0 limit, yet the message is about file-max, so file-max is parsed
  // before the zero check.
  host_.Write("/proc/sys/fs/file-max", "abc\n");
  EXPECT_EQ(failure(),
            "[funcs][OpenFileNum] open file max global ParseFloat error: parsing "
            "\"abc\": invalid syntax");

  // file-max still holds "abc", yet the message is about file-nr, so file-nr is read first. Its
  // empty content fails with "bad mode".
  host_.Write("/proc/sys/fs/file-nr", "");
  EXPECT_EQ(failure(), "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: bad mode");
  host_.Write("/proc/sys/fs/file-nr", "\n");
  // A lone newline reads as no fields, and the used count then fails to parse from an empty
  // string.
  EXPECT_EQ(failure(),
            "[funcs][OpenFileNum] open file used ParseFloat error: parsing \"\": invalid syntax");
}

}  // namespace
}  // namespace agent::funcs
