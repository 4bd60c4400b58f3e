// Plug-in runs against real peers: scripts served by a loopback HTTP server,
// values received by two back-end test peers (primary and gray).
#include "agent/plugins/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/config/config.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/rpc_test_env.h"
#include "agent/plugins/plugins.h"
#include "common/base/clock.h"
#include "peers/backend/backend_peer.h"
#include "peers/scripts/script_server.h"
#include "testing/temp_dir.h"

namespace agent::plugins {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Hashes with OpenSSL's EVP_Digest, which sets len to 16 for MD5. Each byte becomes two lower-case
// hex digits, high nibble first: 0xa5 gives "a5".
std::string md5(const std::string& data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_md5(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[sum[i] >> 4];
    out += hex[sum[i] & 15];
  }
  return out;
}

// A script that leaves "<itself>.ran" behind, so a test can tell it ran.
std::string marking(const std::string& rest = "") { return "#!/bin/sh\ntouch \"$0.ran\"\n" + rest; }
// A script printing `out` exactly, then running `tail`.
std::string printing(const std::string& out, const std::string& tail = "") {
  // printf '%s' prints out with no added newline. out sits inside single quotes, so it must not
  // hold a single quote.
  return "#!/bin/sh\nprintf '%s' '" + out + "'\n" + tail;
}

// names and sums are passed through unchanged as the item's comma lists. The metric name and the
// frequency of 30 are what the output tests expect to see stamped on sent values.
tessal3::MonitorItem item(const std::string& names, const std::string& sums, int64_t type) {
  tessal3::MonitorItem m;
  m.set_id(7);
  m.set_scriptname(names);
  m.set_scriptmd5(sums);
  m.set_metricname("app.plugin.metric");
  m.set_reporttype(type);
  m.set_frequency(30);
  m.set_modifytime(1);
  return m;
}

// A name with no entry in the failure map counts as 0 failures.
int64_t failures(const std::string& names) {
  auto m = GetFailedNumMap();
  auto it = m.find(names);
  return it == m.end() ? 0 : it->second;
}

// Keeps the permission bits and the setuid, setgid and sticky bits. A path that cannot be stat'ed
// reads as 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class RunTest : public ::testing::Test {
 protected:
  // With umask 022, the 0755 that the tests expect survives creation. Both peers must exist before
  // their addresses go to the transfer setting and the "transfergray" instances. The configuration
  // then points downloads at the script server.
  void SetUp() override {
    ::umask(022);
    root = tmp_.path();
    dir = root + "/plugin/";
    rpc::GGrpcCache();
    rpctest::EmptyPool(rpc::GGrpcCache());
    primary = peers::BackendPeer::Start();
    gray = peers::BackendPeer::Start();
    ASSERT_TRUE(primary && gray);
    rpctest::SetTransfer(primary->address(), 5);
    rpctest::SetInstances("transfergray", {gray->address()});
    setDir(dir);
    config::Write([&](config::GlobalConfig& c) {
      c.Plugin.Wget = scripts.base();
      c.Transfer.Gray = "/ns/transfergray";
    });
  }

  // Runs after this read the new plugin directory from the configuration.
  void setDir(const std::string& d) {
    config::Write([&](config::GlobalConfig& c) { c.Plugin.Dir = d; });
  }
  // Writes the body, then sets the mode, so a placed file has exactly `mode` whatever the umask.
  void place(const std::string& name, const std::string& body, mode_t mode = 0755) {
    fs::create_directories(dir);
    std::ofstream(dir + name, std::ios::binary) << body;
    ::chmod((dir + name).c_str(), mode);
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool ran(const std::string& name) { return fs::exists(dir + name + ".ran"); }

  agenttest::TempDir tmp_{"plugins_run"};
  std::string root, dir;
  peers::ScriptServer scripts;
  std::unique_ptr<peers::BackendPeer> primary, gray;
  rpctest::LogCapture logs;
};

// In each row, an empty present or served text stands for the good body and nullptr means no file
// or a 404. "right.sh" is present at 0644 and runs without a download, ending at 0755. "liar.sh"
// is downloaded but does not match the digest, so it never runs.
TEST_F(RunTest, ScriptsAreCheckedAndDownloadedByTheirDigest) {
  const std::string good = marking();
  struct Case {
    const char* name;
    const char* present;  // nullptr: no file
    mode_t mode;
    const char* served;  // nullptr: 404
    bool runs;
    int downloads;
    const char* log;  // a line that must appear
  } cases[] = {
      {"right.sh", "", 0644, nullptr, true, 0, "md5sum: "},
      {"stale.sh", "#!/bin/sh\necho old\n", 0755, "", true, 1, "md5sum error,download it success"},
      {"absent.sh", nullptr, 0, "", true, 1, "not exists,download it success"},
      {"gone.sh", "#!/bin/sh\necho old\n", 0755, nullptr, false, 1,
       "[plugins][checkScript] download script gone.sh failed: download script failed"},
      {"absent404.sh", nullptr, 0, nullptr, false, 1,
       "not exists,download it failed:download script failed"},
      {"liar.sh", nullptr, 0, "#!/bin/sh\necho tampered\n", false, 1, "does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/") + c.name;
    if (c.present) place(c.name, *c.present ? c.present : good, c.mode);
    if (c.served) scripts.SetFile(path, *c.served ? c.served : good);
    PluginRun(item(c.name, md5(good), 2));
    EXPECT_EQ(ran(c.name), c.runs);
    EXPECT_EQ(scripts.Count(path), c.downloads);
    // Each row uses a fresh name, so its failure count is either 0 or 1.
    EXPECT_EQ(failures(c.name), c.runs ? 0 : 1);
    EXPECT_FALSE(logs.Matching(c.log).empty()) << logs.All();
    if (c.runs) {
      EXPECT_EQ(read(dir + c.name), good);
      EXPECT_EQ(modeOf(dir + c.name), 0755u);
    }
    // Even a run that fails leaves a latency entry under its name list.
    EXPECT_EQ(GetCurrentLatencyMap().count(c.name), 1u);
  }
  // Nothing but the scripts and their marks is left in the directory.
  for (const auto& e : fs::directory_iterator(dir)) {
    // Download temporary names begin with ',', so a comma-free directory means no temporary file
    // was left behind.
    EXPECT_EQ(e.path().filename().string().find(','), std::string::npos) << e.path();
  }
  // Report type 2 sends nothing to the back end.
  EXPECT_TRUE(primary->Calls().empty());
}

// Two names with one digest fail before any download, and the plugin directory is not even
// created. In the second run both files are fetched, and the companion is kept at mode 0755
// without being run. The failure count stays at 1 because the second run adds no failure.
TEST_F(RunTest, DigestListsAreCheckedWholeAndCompanionsKeptPresent) {
  const std::string main = marking(), lib = "helper\n";
  PluginRun(item("main.sh,lib.sh", md5(main), 2));
  EXPECT_EQ(failures("main.sh,lib.sh"), 1);
  EXPECT_THAT(
      logs.Matching("number of scripts"),
      ElementsAre("[plugins][PluginRun] number of scripts is not equal number of md5sum\n"));
  EXPECT_TRUE(scripts.Requests().empty());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(GetCurrentLatencyMap().count("main.sh,lib.sh"), 1u);

  scripts.SetFile("/main.sh", main);
  scripts.SetFile("/lib.sh", lib);
  PluginRun(item("main.sh,lib.sh", md5(main) + "," + md5(lib), 2));
  EXPECT_EQ(failures("main.sh,lib.sh"), 1);
  EXPECT_TRUE(ran("main.sh"));
  EXPECT_EQ(read(dir + "lib.sh"), lib);
  EXPECT_EQ(modeOf(dir + "lib.sh"), 0755u);
}

// "t0.sh" decodes two values, and the run appends one time-out value, so 3 values are sent and the
// decoded counter grows by 2. "t0mismatch.sh" decodes 2 values yet fails and sends nothing. Type 1
// sends a string update, type 2 sends nothing, and type 9 is logged without counting as a failure.
TEST_F(RunTest, OutputIsDecodedStampedAndSentByReportType) {
  struct Case {
    const char* name;
    std::string script;
    int64_t type;
    int failed;
    int values;       // values in the one primary Update (-1: no Update)
    int strings;      // values in the one StringUpdate (-1: none)
    const char* log;  // a line that must appear ("" none)
    int64_t decoded;  // growth of PluginProcesNum
  } cases[] = {
      {"t0.sh",
       printing(
           R"([{"metric":"other","Endpoint":"x","Tags":"a=b","Value":1.5,"Timestamp":5,"MetricType":"counter","Frequency":9},{"tags":"c=d","value":2}])"),
       0, 0, 3, -1, "", 2},
      {"t0empty.sh", printing("[]"), 0, 0, 1, -1, "", 0},
      {"t0nothing.sh", printing(""), 0, 1, -1, -1, "json decode stdout of cmd:", 0},
      {"t0text.sh", printing("not json"), 0, 1, -1, -1, "failed, error:", 0},
      {"t0mismatch.sh", printing(R"([{"Value":1},{"Value":"x"}])"), 0, 1, -1, -1, "json decode", 2},
      {"t0stderr.sh", printing("[]", "echo careful >&2\n"), 0, 0, 1, -1,
       "stderr, error:careful\n,jobid:", 0},
      {"t0exit1.sh", printing(R"([{"Value":1}])", "exit 1\n"), 0, 1, -1, -1,
       "failed, error:exit status 1,jobid:", 0},
      {"t0flood.sh", "#!/bin/sh\nyes\n", 0, 1, -1, -1, "output exceeds 16777216 bytes", 0},
      {"t1.sh", printing(R"([{"Metric":"m","Tags":"t=1","Value":"up","Timestamp":3}])"), 1, 0, -1,
       1, "", 0},
      {"t1text.sh", printing("{oops"), 1, 0, -1, -1, "json decode stdout of cmd:", 0},
      {"t2.sh", printing(R"([{"Value":1}])"), 2, 0, -1, -1, "success,jobid:", 0},
      {"t9.sh", printing(R"([{"Value":1}])"), 9, 0, -1, -1, "plugin.ReportType illegal", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    primary->Clear();
    gray->Clear();
    place(c.name, c.script);
    // PluginProcesNum is shared by every run, so only its growth is compared.
    int64_t before = PluginProcesNum.load();
    // t0 and t1 bracket the run, so the time stamp applied to sent values must lie between them.
    int64_t t0 = common::UnixNow();
    PluginRun(item(c.name, md5(c.script), c.type));
    int64_t t1 = common::UnixNow();
    EXPECT_EQ(failures(c.name), c.failed);
    EXPECT_EQ(PluginProcesNum.load() - before, c.decoded);
    if (*c.log) {
      EXPECT_FALSE(logs.Matching(c.log).empty()) << logs.All();
    }

    auto updates = primary->Updates();
    auto strings = primary->StringUpdates();
    auto grays = gray->Updates();
    if (c.values < 0) {
      EXPECT_TRUE(updates.empty());
      EXPECT_TRUE(grays.empty());
    } else {
      ASSERT_EQ(updates.size(), 1u);
      const auto& vals = updates[0].metricvalues();
      ASSERT_EQ(vals.size(), c.values);
      int64_t ts = vals[0].timestamp();
      EXPECT_GE(ts, t0);
      EXPECT_LE(ts, t1);
      // Every value but the last is a decoded one. The script's own metric, endpoint, time stamp
      // and frequency, such as "other", 5 and 9, are replaced.
      for (int i = 0; i + 1 < vals.size(); ++i) {
        EXPECT_EQ(vals[i].metric(), "app.plugin.metric");
        EXPECT_EQ(vals[i].endpoint(), rpctest::kIp);
        EXPECT_EQ(vals[i].timestamp(), ts);
        EXPECT_EQ(vals[i].frequency(), 30);
      }
      // The last value is the time-out value; 1 marks a run that finished in time.
      const auto& last = vals[vals.size() - 1];
      EXPECT_EQ(last.metric(), "sys.host.plugin.timeout");
      EXPECT_EQ(last.tags(), "plugin=app.plugin.metric");
      EXPECT_EQ(last.value(), 1);
      EXPECT_EQ(last.timestamp(), ts);
      EXPECT_EQ(last.frequency(), 30);
      EXPECT_EQ(last.metrictype(), "");
      EXPECT_EQ(last.endpoint(), rpctest::kIp);
      // The gray copy is the same list.
      ASSERT_EQ(grays.size(), 1u);
      EXPECT_EQ(grays[0].metricvalues_size(), c.values);
      // Only the first value is compared with the gray copy.
      EXPECT_EQ(grays[0].metricvalues(0).DebugString(), vals[0].DebugString());
    }
    if (c.strings < 0) {
      EXPECT_TRUE(strings.empty());
    } else {
      ASSERT_EQ(strings.size(), 1u);
      ASSERT_EQ(strings[0].metricvalues_size(), c.strings);
      const auto& v = strings[0].metricvalues(0);
      EXPECT_EQ(v.metric(), "app.plugin.metric");
      EXPECT_EQ(v.endpoint(), rpctest::kIp);
      EXPECT_EQ(v.tags(), "t=1");
      EXPECT_EQ(v.value(), "up");
      EXPECT_GE(v.timestamp(), t0);
    }
  }
  // What the script printed stays: tags, values and types.
  primary->Clear();
  place("keep.sh", printing(R"([{"Metric":"x","Tags":"a=b","Value":1.5,"MetricType":"counter"}])"));
  PluginRun(item(
      "keep.sh",
      md5(printing(R"([{"Metric":"x","Tags":"a=b","Value":1.5,"MetricType":"counter"}])")), 0));
  auto updates = primary->Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].metricvalues(0).tags(), "a=b");
  EXPECT_EQ(updates[0].metricvalues(0).value(), 1.5);
  EXPECT_EQ(updates[0].metricvalues(0).metrictype(), "counter");
}

// With a limit of 2 s the run is killed. The single value sent is the time-out value with 0, and
// nothing reaches the gray peer.
TEST_F(RunTest, TimeLimitsAndTheTimeOutValue) {
  // The background child writes its pid; it must end with the group.
  const std::string sleeper = "#!/bin/sh\nsleep 300 &\necho $! > \"$0.pid\"\nsleep 300\n";
  place("sleeper.sh", sleeper);
  tessal3::MonitorItem p = item("sleeper.sh", md5(sleeper), 0);
  p.set_scripttimeout(2);
  PluginRun(p);
  EXPECT_EQ(failures("sleeper.sh"), 1);
  EXPECT_FALSE(logs.Matching("exec plugin:" + dir + "sleeper.sh timeout, killed,jobid:").empty());
  auto updates = primary->Updates();
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0].metricvalues_size(), 1);
  const auto& v = updates[0].metricvalues(0);
  EXPECT_EQ(v.metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(v.tags(), "plugin=app.plugin.metric");
  EXPECT_EQ(v.value(), 0);
  EXPECT_EQ(v.frequency(), 30);
  EXPECT_EQ(v.endpoint(), rpctest::kIp);
  EXPECT_TRUE(gray->Calls().empty());

  std::string pidText = read(dir + "sleeper.sh.pid");
  ASSERT_FALSE(pidText.empty()) << "the script did not start within its limit";
  pid_t bg = std::stoi(pidText);
  ASSERT_GT(bg, 0);
  bool gone = false;
  // Polls for up to 3000 × 10 ms = 30 s. The state letter follows ") " in /proc/<pid>/stat, and an
  // unreadable file or a 'Z' state means the child has ended.
  for (int i = 0; i < 3000 && !gone; ++i) {
    std::string stat = read("/proc/" + std::to_string(bg) + "/stat");
    size_t close = stat.rfind(')');
    gone = stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);

  // 0 or less runs under 30 s, beyond a day under one day.
  const std::string quick = marking();
  place("quick.sh", quick);
  // Limits of 0 and -4 become 30, 86401 becomes 86400, and 5 stays 5.
  for (auto [limit, shown] :
       {std::pair<int64_t, int64_t>{0, 30}, {-4, 30}, {86401, 86400}, {5, 5}}) {
    tessal3::MonitorItem q = item("quick.sh", md5(quick), 2);
    q.set_scripttimeout(limit);
    PluginRun(q);
    EXPECT_FALSE(logs.Matching("quick.sh,jobid:").empty());
    EXPECT_FALSE(logs.Matching(",timeout:" + std::to_string(shown)).empty()) << limit;
  }
}

// Every refused name fails on the name check alone. Nothing is downloaded, and neither the plugin
// directory nor anything else under root is created.
TEST_F(RunTest, NamesThatLeaveTheDirectoryOrHoldControlBytesTouchNothing) {
  fs::remove_all(dir);
  scripts.SetFile("/../x.sh", marking());
  scripts.SetFile("/x", marking());
  scripts.SetFile("/ok.sh", marking());
  const std::vector<std::string> refused = {
      "../x.sh",  "a/b.sh",    "",        "ok.sh,..",  "ok.sh,../x.sh", "ok.sh\n",
      "x\0y.sh"s, "ok.sh,\rx", "\tok.sh", "ok\x7f.sh", "ok\x1f.sh",
  };
  for (const std::string& names : refused) {
    SCOPED_TRACE(names);
    std::string sums = md5(marking());
    // A second digest keeps the counts equal, so the refusal comes from the name and not from the
    // list length.
    if (names.find(',') != std::string::npos) sums += "," + sums;
    const size_t before = logs.Matching("failed: invalid script name").size();
    PluginRun(item(names, sums, 2));
    EXPECT_EQ(failures(names), 1);
    auto refusals = logs.Matching("failed: invalid script name");
    ASSERT_EQ(refusals.size(), before + 1);
    // The refusal stays one line, whatever the name holds.
    const std::string& line = refusals.back();
    // The only control byte allowed is the line's final newline, so any newline, tab, CR or NUL in
    // a name must have been escaped.
    EXPECT_EQ(line.find_first_of("\r\n\t"s + '\0'), line.size() - 1) << line;
  }
  // The newline in "ok.sh\n" is shown as \x0a in the log.
  EXPECT_THAT(logs.Matching("check script ok.sh\\x0a failed:"), ::testing::SizeIs(1));
  EXPECT_TRUE(scripts.Requests().empty());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 0);
  EXPECT_EQ(checkScript(dir, "../x.sh", md5(marking())).message(), "invalid script name");
  EXPECT_EQ(downloadScript(scripts.base(), dir, "a/b.sh").message(), "invalid script name");
  EXPECT_EQ(checkScript(dir, "x\0y.sh"s, md5(marking())).message(), "invalid script name");
  EXPECT_EQ(downloadScript(scripts.base(), dir, "ok.sh\n").message(), "invalid script name");
}

TEST_F(RunTest, ADownloadsTemporaryFileIsOneThePruneLeavesAlone) {
  const std::string body = marking();
  scripts.SetFile("/fresh.sh", body);
  fs::create_directories(dir);
  // The descriptor is non-blocking, so the read loop ends once every queued creation event has
  // been read.
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, dir.c_str(), IN_CREATE), 0);
  PluginRun(item("fresh.sh", md5(body), 2));
  EXPECT_TRUE(ran("fresh.sh"));
  std::vector<std::string> temps;
  alignas(struct inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + i);
      if (ev->len > 0 && IsDownloadTempName(ev->name)) temps.emplace_back(ev->name);
      // Each event is a fixed header followed by len bytes of name.
      i += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  ::close(in);
  // Exactly one temporary file is created for one download, and it is named after the script.
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_TRUE(temps[0].starts_with(",fresh.sh.")) << temps[0];
}

// The held transfer stalls part of the way through the body. The second run starts during the hold
// and must neither fetch the script again nor run a half-written file. Afterwards there is one
// request, and each run sends one update.
TEST_F(RunTest, ASlowDownloadIsFetchedOnceAndNeverRunHalfWritten) {
  // The 4096 padding bytes make the held transfer partial, and the printed "[]" makes each type-0
  // run send one update.
  const std::string body = marking("echo '[]'\n" + std::string(4096, '#') + "\n");
  scripts.SetFile("/shared.sh", body);
  scripts.Hold("/shared.sh");
  tessal3::MonitorItem a = item("shared.sh", md5(body), 0);
  tessal3::MonitorItem b = a;
  b.set_id(8);
  std::thread first([&] { PluginRun(a); });
  // The second run starts only after the first one's request has arrived.
  ASSERT_TRUE(scripts.WaitForCount("/shared.sh", 1, 30s));
  std::thread second([&] { PluginRun(b); });
  // Half of the body has gone out; the script must not exist yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(dir + "shared.sh"));
  EXPECT_FALSE(ran("shared.sh"));
  scripts.Release("/shared.sh");
  first.join();
  second.join();
  EXPECT_EQ(scripts.Count("/shared.sh"), 1);
  EXPECT_EQ(failures("shared.sh"), 0);
  EXPECT_EQ(primary->Updates().size(), 2u);
  EXPECT_EQ(read(dir + "shared.sh"), body);
}

TEST_F(RunTest, ThePluginDirectoryIsCreatedWithMode0755) {
  std::string deep = root + "/a/b/plugin/";
  setDir(deep);
  const std::string s = marking();
  scripts.SetFile("/m.sh", s);
  PluginRun(item("m.sh", md5(s), 2));
  // Every missing parent directory is also created at mode 0755.
  for (const std::string& d : {root + "/a", root + "/a/b", root + "/a/b/plugin"}) {
    EXPECT_EQ(modeOf(d), 0755u) << d;
  }
  EXPECT_EQ(modeOf(deep + "m.sh"), 0755u);
  EXPECT_TRUE(fs::exists(deep + "m.sh.ran"));

  // A file where the directory should be: the run fails before any check.
  std::ofstream(root + "/file") << "x";
  setDir(root + "/file/");
  PluginRun(item("blocked.sh", md5(s), 2));
  EXPECT_EQ(failures("blocked.sh"), 1);
  EXPECT_FALSE(logs.Matching("[plugins][PluginRun] check or create plugin dir failed:").empty());
  EXPECT_EQ(scripts.Count("/blocked.sh"), 0);
}

}  // namespace
}  // namespace agent::plugins
