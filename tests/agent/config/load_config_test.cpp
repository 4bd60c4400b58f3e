/*
 * Checks how configuration text becomes a GlobalConfig and how a configuration file becomes the
 * process-wide current record. The ParseConfig tests feed literal JSON and compare fields. They
 * cover the letter case of keys, duplicate keys, nulls and unknown keys, and number and text
 * ranges. They also check the line, column and wording of each refusal, and run a fixed-seed
 * mutation pass. LoadConfigTest writes files into a temporary directory, reads the current record
 * back through Read and Get, and uses death tests for the failures that end the process. One test
 * checks ClampDurationsAndSizes against the table in docs/configuration.md.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "testing/temp_dir.h"

namespace agent::config {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Parses text that must be accepted. On failure it records a test failure with the message and the
// text, then returns a default record so the remaining checks still run.
GlobalConfig mustParse(const std::string& text) {
  auto r = ParseConfig(text);
  EXPECT_TRUE(r.ok()) << r.error().message() << "\nin: " << text;
  return r.ok() ? *r : GlobalConfig{};
}

TEST(ParseConfig, EveryKeyReachesItsField) {
  // Each key carries a distinct value, so two keys filling the same field, or each other's field,
  // would show as a mismatch; the resend section fills Resender.
  auto c = mustParse(R"({
    "ip": "10.0.0.7", "zk": "127.0.0.1:2181,127.0.0.1:2182",
    "plugin": {"dir": "./plugins/", "wget": "http://127.0.0.1/s/"},
    "heartbeat": {"addr": "h:1", "ns": "/hb", "enabled": true, "interval": 61, "timeout": 3,
                  "alive_interval": 62},
    "transfer": {"addr": "127.0.0.1:8433", "ns": "/tr", "gray": "/gray", "enabled": true,
                 "interval": 63, "timeout": 4, "token": "0123456789"},
    "interval": {"cpu": 1, "net": 2, "mem": 3, "load": 4, "diskio": 5, "agent": 6},
    "log": {"logdir": "./log", "logprefix": "agent_", "logsuffix": ".txt", "logsize": 7,
            "logtotalsize": 70, "loglevel": "warn", "logretention": 7200},
    "limit": {"cpu": 12.5, "memory": -2147483648},
    "collector": {"ifaceprefix": ["eth", "bond"],
                  "diskstats": {"deviceName": {"whitelist": ["^sd"], "blacklist": ["^loop"]}},
                  "filesys": {"fileSystem": {"whitelist": ["ext4"]},
                              "mountDevice": {"blacklist": ["tmpfs"]},
                              "mountPoint": {"whitelist": ["/"], "blacklist": ["/run"]}}},
    "http": {"enabled": false, "listen_port": 1988},
    "package": {"size": 100, "frequency": 9, "queuelen": -1},
    "resend": {"enabled": true, "splittime": 300, "retentiontime": 86400,
               "datadir": "./data", "datadirgray": "./gray"}
  })");
  EXPECT_EQ(c.Ip, "10.0.0.7");
  EXPECT_EQ(c.Zk, "127.0.0.1:2181,127.0.0.1:2182");
  EXPECT_EQ(c.Plugin.Dir, "./plugins/");
  EXPECT_EQ(c.Plugin.Wget, "http://127.0.0.1/s/");
  EXPECT_EQ(c.Heartbeat.Addr, "h:1");
  EXPECT_EQ(c.Heartbeat.Ns, "/hb");
  EXPECT_TRUE(c.Heartbeat.Enabled);
  EXPECT_EQ(c.Heartbeat.Interval, 61);
  EXPECT_EQ(c.Heartbeat.Timeout, 3);
  EXPECT_EQ(c.Heartbeat.AliveInterval, 62);
  EXPECT_EQ(c.Transfer.Addr, "127.0.0.1:8433");
  EXPECT_EQ(c.Transfer.Ns, "/tr");
  EXPECT_EQ(c.Transfer.Gray, "/gray");
  EXPECT_TRUE(c.Transfer.Enabled);
  EXPECT_EQ(c.Transfer.Interval, 63);
  EXPECT_EQ(c.Transfer.Timeout, 4);
  EXPECT_EQ(c.Transfer.Token, "0123456789");
  EXPECT_EQ(c.Interval.Cpu, 1);
  EXPECT_EQ(c.Interval.Net, 2);
  EXPECT_EQ(c.Interval.Mem, 3);
  EXPECT_EQ(c.Interval.Load, 4);
  EXPECT_EQ(c.Interval.DiskIo, 5);
  EXPECT_EQ(c.Interval.Agent, 6);
  EXPECT_EQ(c.Log.Logdir, "./log");
  EXPECT_EQ(c.Log.Logprefix, "agent_");
  EXPECT_EQ(c.Log.Logsuffix, ".txt");
  EXPECT_EQ(c.Log.Logsize, 7);
  EXPECT_EQ(c.Log.Logtotalsize, 70);
  EXPECT_EQ(c.Log.Loglevel, "warn");
  EXPECT_EQ(c.Log.Logretention, 7200);
  EXPECT_EQ(c.Limit.Cpu, 12.5);
  // The smallest signed 32-bit value is accepted for limit.memory.
  EXPECT_EQ(c.Limit.Memory, -2147483648);
  using V = std::vector<std::string>;
  EXPECT_EQ(c.Collector.IfacePrefix, (V{"eth", "bond"}));
  EXPECT_EQ(c.Collector.DiskStats.DeviceName.WhiteList, V{"^sd"});
  EXPECT_EQ(c.Collector.DiskStats.DeviceName.Blacklist, V{"^loop"});
  EXPECT_EQ(c.Collector.FileSys.FileSystem.WhiteList, V{"ext4"});
  EXPECT_EQ(c.Collector.FileSys.MountDevice.Blacklist, V{"tmpfs"});
  EXPECT_EQ(c.Collector.FileSys.MountPoint.WhiteList, V{"/"});
  EXPECT_EQ(c.Collector.FileSys.MountPoint.Blacklist, V{"/run"});
  EXPECT_FALSE(c.Http.Enabled);
  EXPECT_EQ(c.Http.ListenPort, 1988);
  EXPECT_EQ(c.Package.Size, 100);
  EXPECT_EQ(c.Package.Frequency, 9);
  EXPECT_EQ(c.Package.Queuelen, -1);
  EXPECT_TRUE(c.Resender.Enabled);
  EXPECT_EQ(c.Resender.Splittime, 300);
  EXPECT_EQ(c.Resender.Retentiontime, 86400);
  EXPECT_EQ(c.Resender.Datadir, "./data");
  EXPECT_EQ(c.Resender.Datadirgray, "./gray");
}

TEST(ParseConfig, KeysMatchWithoutLetterCase) {
  // Keys match fields in any mix of upper and lower case, at every nesting level, including inside
  // collector's filter objects.
  auto c = mustParse(R"({"IP": "10.0.0.1", "Heartbeat": {"INTERVAL": 5, "Alive_Interval": 6},
    "COLLECTOR": {"DiskStats": {"DEVICENAME": {"WhiteList": ["a"]}},
                  "filesys": {"mountpoint": {"BLACKLIST": ["b"]}}},
    "Resend": {"DataDirGray": "g"}, "transfer": {"Token": "t"}})");
  EXPECT_EQ(c.Ip, "10.0.0.1");
  EXPECT_EQ(c.Heartbeat.Interval, 5);
  EXPECT_EQ(c.Heartbeat.AliveInterval, 6);
  EXPECT_EQ(c.Collector.DiskStats.DeviceName.WhiteList, std::vector<std::string>{"a"});
  EXPECT_EQ(c.Collector.FileSys.MountPoint.Blacklist, std::vector<std::string>{"b"});
  EXPECT_EQ(c.Resender.Datadirgray, "g");
  EXPECT_EQ(c.Transfer.Token, "t");
}

TEST(ParseConfig, LaterDuplicateWinsInDocumentOrder) {
  // For a repeated key the later one counts: "IP" overrides "ip". A second log section replaces
  // the first one whole, so logdir and logsize return to their defaults, and a later null resets
  // zk to empty.
  auto c = mustParse(R"({"ip": "a", "IP": "b",
    "log": {"logdir": "first", "logsize": 5}, "Log": {"logprefix": "second"},
    "collector": {"ifaceprefix": ["x", "y"], "IfacePrefix": ["z"]},
    "zk": "k", "zk": null})");
  EXPECT_EQ(c.Ip, "b");
  // A section given twice is the later one, whole.
  EXPECT_EQ(c.Log.Logdir, "");
  EXPECT_EQ(c.Log.Logsize, 0);
  EXPECT_EQ(c.Log.Logprefix, "second");
  EXPECT_EQ(c.Collector.IfacePrefix, std::vector<std::string>{"z"});
  EXPECT_EQ(c.Zk, "");
}

TEST(ParseConfig, NullUnknownAndMissingAreNotErrors) {
  // A null value leaves the field at its default, and unknown keys are skipped along with any
  // nested content. An empty object, a top-level null, or an empty object with whitespace around
  // it each yield the all-default record.
  auto c = mustParse(R"({"zk": null, "log": null, "limit": {"cpu": null, "memory": null},
    "collector": {"ifaceprefix": null, "diskstats": {"deviceName": null}},
    "transfer": {"interval": null, "somethingelse": [1, {"x": [true, null, "s"]}]},
    "unknown": {"deep": {"deeper": [[], {}]}}, "ip": "1.2.3.4"})");
  EXPECT_EQ(c.Ip, "1.2.3.4");
  EXPECT_EQ(c.Zk, "");
  EXPECT_EQ(c.Log.Logdir, "");
  EXPECT_EQ(c.Limit.Memory, 0);
  EXPECT_TRUE(c.Collector.IfacePrefix.empty());
  EXPECT_EQ(c.Transfer.Interval, 0);

  for (const char* empty : {"{}", "null", " \n\t{ }\r\n"}) {
    auto e = mustParse(empty);
    EXPECT_EQ(e.Ip, "");
    EXPECT_EQ(e.Package.Queuelen, 0);
    EXPECT_TRUE(e.Collector.FileSys.MountPoint.WhiteList.empty());
  }
}

TEST(ParseConfig, NumbersAndTextsThatFit) {
  auto c = mustParse(R"({"limit": {"cpu": 50, "memory": 2147483647},
    "log": {"logsize": -0, "logtotalsize": 9223372036854775807, "logretention": -9223372036854775808,
            "logdir": "\u00e9\ud83d\ude00\/a\tb", "logprefix": "\udc00x"},
    "collector": {"ifaceprefix": ["", null, "e"]},
    "package": {"size": 0}, "resend": {"splittime": 1}})");
  EXPECT_EQ(c.Limit.Cpu, 50.0);
  EXPECT_EQ(c.Limit.Memory, 2147483647);
  EXPECT_EQ(c.Log.Logsize, 0);
  EXPECT_EQ(c.Log.Logtotalsize, INT64_MAX);
  EXPECT_EQ(c.Log.Logretention, INT64_MIN);
  EXPECT_EQ(c.Log.Logdir, "\xc3\xa9\xf0\x9f\x98\x80/a\tb");
  EXPECT_EQ(c.Log.Logprefix, "\xef\xbf\xbdx");  // a lone surrogate is U+FFFD
  // So is each byte of invalid UTF-8: a stray byte, an overlong form, an
  // encoded surrogate, a sequence cut short.
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(mustParse("{\"ip\": \"a\xff\"}").Ip, "a" + r);
  // Replacement counts follow the bytes: the two-byte overlong form gives two, the encoded
  // surrogate three, and the cut-short sequence one for each of its two bytes before x.
  EXPECT_EQ(mustParse("{\"ip\": \"\xc0\xaf\"}").Ip, r + r);
  EXPECT_EQ(mustParse("{\"ip\": \"\xed\xa0\x80\"}").Ip, r + r + r);
  EXPECT_EQ(mustParse("{\"ip\": \"\xe2\x82x\"}").Ip, r + r + "x");
  // A null inside a string list becomes an empty string and keeps its place.
  EXPECT_EQ(c.Collector.IfacePrefix, (std::vector<std::string>{"", "", "e"}));
  // Exponent form is accepted for the float field.
  EXPECT_EQ(mustParse(R"({"limit": {"cpu": 2.5e1}})").Limit.Cpu, 25.0);
}

TEST(ParseConfig, RefusedTextsSayWhereAndWhat) {
  // Each case pairs a refused text with part of the expected message. Positions are 1-based and
  // point at the offending value: in the first case the quote that opens "60" is the 27th
  // character, and in the list case the 1 is the 39th. Integer fields refuse 60.0 and 1e2 even
  // though their values are whole. The 600 nested brackets exceed the depth limit, and the s
  // suffix keeps the embedded zero byte in the last text.
  struct Case {
    std::string text;
    std::string want;  // a part of the message
  } cases[] = {
      // Types.
      {R"({"transfer": {"interval": "60"}})",
       "type error at line 1, column 27: transfer.interval must be an integer, not a string"},
      {R"({"heartbeat": {"interval": 60.0}})",
       "heartbeat.interval must be an integer, not a number with a fraction or an exponent"},
      {R"({"interval": {"cpu": 1e2}})", "interval.cpu must be an integer, not a number with"},
      {R"({"limit": {"memory": 3000000000}})",
       "limit.memory is out of the range of a signed 32-bit integer"},
      {R"({"limit": {"memory": -2147483649}})", "limit.memory is out of the range"},
      {R"({"log": {"logsize": 9223372036854775808}})",
       "log.logsize is out of the range of a signed 64-bit integer"},
      {R"({"package": {"size": 100000000000000000000}})",
       "package.size is out of the range of a signed 64-bit integer"},
      {R"({"limit": {"cpu": 1e400}})", "limit.cpu is out of the range of a 64-bit float"},
      {R"({"limit": {"cpu": "1"}})", "limit.cpu must be a number, not a string"},
      {R"({"http": {"enabled": 1}})", "http.enabled must be true or false, not a number"},
      {R"({"resend": {"enabled": "true"}})", "resend.enabled must be true or false, not a string"},
      {R"({"ip": 5})", "ip must be a string, not a number"},
      {R"({"zk": ["a"]})", "zk must be a string, not a list"},
      {R"({"collector": {"ifaceprefix": "eth"}})",
       "collector.ifaceprefix must be a list of strings, not a string"},
      {R"({"collector": {"ifaceprefix": ["eth", 1]}})",
       "type error at line 1, column 39: collector.ifaceprefix must hold only strings, not a "
       "number"},
      {R"({"collector": {"filesys": {"mountPoint": {"whitelist": {}}}}})",
       "collector.filesys.mountPoint.whitelist must be a list of strings, not an object"},
      {R"({"log": []})", "log must be an object, not a list"},
      {R"({"plugin": "x"})", "plugin must be an object, not a string"},
      {"[]", "type error at line 1, column 1: the configuration must be an object, not a list"},
      {R"({"ip": 1, "zk": 2})", ": ip must be"},  // the first mismatch in document order
      // Syntax.
      {"", "syntax error at line 1, column 1: unexpected end of input"},
      {"{\n  \"ip\": \"a\"\n} x",
       "syntax error at line 3, column 3: data after the top-level value"},
      {R"({"ip": "a"}{})", "data after the top-level value"},
      {R"({"ip": "a",})", "object key is not a string"},
      {R"({"ip": 1, })", "syntax error"},  // a syntax error beats a type error
      {R"({'ip': "a"})", "object key is not a string"},
      {R"({"ip" "a"})", "missing ':' after object key"},
      {R"({"ip": "a")", "unexpected end of input"},
      {R"({"ip": "a)", "syntax error at line 1, column 10: unexpected end of input in a string"},
      {R"({"package": {"size": 1e+}})", "invalid number"},
      {R"({"ip": "a" "zk": "b"})", "missing ',' or '}' after object member"},
      {R"({"collector": {"ifaceprefix": ["a" "b"]}})", "missing ',' or ']' after list element"},
      {R"({"ip": tru})", "invalid literal"},
      {R"({"ip": True})", "invalid character where a value should begin"},
      {R"({"package": {"size": 01}})", "missing ',' or '}'"},
      {R"({"package": {"size": 1.}})", "invalid number"},
      {R"({"package": {"size": -}})", "invalid number"},
      {R"({"package": {"size": +1}})", "invalid character where a value should begin"},
      {R"({"package": {"size": NaN}})", "invalid character where a value should begin"},
      {"{\"ip\": \"a\x01\"}", "control character in a string"},
      {"{\"ip\": \"a\nb\"}", "control character in a string"},
      {"\xef\xbb\xbf{}", "invalid character where a value should begin"},  // byte order mark
      {R"({"ip": "\q"})", "invalid escape in a string"},
      {R"({"ip": "\u12g4"})", "invalid \\u escape in a string"},
      {std::string(600, '[') + std::string(600, ']'), "nesting too deep"},
      {"{\"ip\": \"a\0\"}"s, "control character in a string"},
  };
  // Every text must be refused and its message must contain the wanted part; on a mismatch the
  // whole message is printed.
  for (const auto& c : cases) {
    auto r = ParseConfig(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << "text: " << c.text << "\ngot:  " << r.error().message() << "\nwant: " << c.want;
  }
}

TEST(ParseConfig, ErrorsNeverQuoteTheFile) {
  const std::string secret = "s3cr3tT0kn";
  // The token value appears in eight places: as a string, a bare word, trailing data, a key, an
  // unterminated string, a string with a bad escape, a list element and an unknown key. Every text
  // is refused, and no message may contain the value or even its first four characters.
  const std::string texts[] = {
      R"({"transfer": {"token": "s3cr3tT0kn", "interval": "s3cr3tT0kn"}})",
      R"({"transfer": {"token": s3cr3tT0kn}})",
      R"({"transfer": {"token": "s3cr3tT0kn"}} s3cr3tT0kn)",
      R"({"s3cr3tT0kn" 1})",
      R"({"transfer": {"token": "s3cr3tT0kn)",
      R"({"transfer": {"token": "s3cr3tT0kn\x"}})",
      R"({"transfer": {"token": ["s3cr3tT0kn"]}})",
      R"({"transfer": {"s3cr3tT0kn": 1, "token": 1}})",
  };
  for (const auto& t : texts) {
    auto r = ParseConfig(t);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("s3cr"), std::string::npos) << r.error().message();
  }
}

TEST(ParseConfig, AnyBytesGiveARecordOrAnError) {
  const std::string base =
      R"({"ip": "10.0.0.1", "transfer": {"interval": 60, "token": "\u0041bc"},)"
      R"( "limit": {"cpu": 1.5e1}, "collector": {"ifaceprefix": ["eth", null]}})";
  std::mt19937 gen(12345);  // fixed: the same texts on every run
  // The alphabet holds JSON punctuation, number and literal characters, a backslash, a newline and
  // two bytes above 0x7f; sizeof minus one leaves out the terminating zero.
  const char alphabet[] = "{}[]\":,.-+eE0123456789tfnul \\\n\x80\xff";
  // Each of the 5000 rounds applies one to four edits to a valid text: insert one alphabet
  // character, delete one character, or cut the text short. A refusal must begin with a syntax or
  // type error prefix; accepted results are not checked further.
  for (int i = 0; i < 5000; ++i) {
    std::string t = base;
    int edits = 1 + static_cast<int>(gen() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = gen() % (t.size() + 1);
      switch (gen() % 3) {
        case 0:
          t.insert(at, 1, alphabet[gen() % (sizeof alphabet - 1)]);
          break;
        case 1:
          if (at < t.size()) t.erase(at, 1);
          break;
        default:
          t = t.substr(0, at);
      }
    }
    auto r = ParseConfig(t);
    if (!r.ok()) {
      // rfind from position 0 can only match at the start, so each check is a prefix test.
      EXPECT_TRUE(r.error().message().rfind("syntax error at line ", 0) == 0 ||
                  r.error().message().rfind("type error at line ", 0) == 0)
          << r.error().message();
    }
  }
}

// LoadConfig against real files; its failures end the process.
class LoadConfigTest : public ::testing::Test {
 protected:
  // dir_ holds the temporary directory as a string for building file paths.
  void SetUp() override { dir_ = tmp_.path(); }

  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    // The unnamed ofstream is closed at the end of the statement, so the text is on disk before
    // the path is returned.
    std::ofstream(p) << text;
    return p;
  }

  // gtest's death-test matcher takes a regular expression.
  static std::string literal(const std::string& s) {
    std::string out;
    // Puts a backslash before every regular-expression metacharacter, so the expected log line is
    // matched as literal text.
    for (char ch : s) {
      if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) out += '\\';
      out += ch;
    }
    return out;
  }

  agenttest::TempDir tmp_{"cfgtest"};
  std::string dir_;
};

TEST_F(LoadConfigTest, LoadsMakesCurrentAndSaysSo) {
  std::string p = write("cfg.json", R"({"ip": "10.9.8.7", "transfer": {"token": "abcdefghij"}})");
  testing::internal::CaptureStderr();
  // With the second argument true, a success line naming the path is logged to standard error,
  // without the token. The file becomes ConfigFile and its values become current.
  LoadConfig(p, true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(": [INFO][config][LoadConfig] read config file: " + p + " success\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("abcdefghij"), std::string::npos);
  EXPECT_EQ(ConfigFile(), p);
  EXPECT_EQ(Read([](const GlobalConfig& c) { return c.Ip; }), "10.9.8.7");
  EXPECT_EQ(Read([](const GlobalConfig& c) { return c.Transfer.Token; }), "abcdefghij");

  // A reload replaces the record whole, run-time writes included.
  Write([](GlobalConfig& c) { c.Interval.Net = 60; });
  std::string q = write("other.json", R"({"zk": "127.0.0.1:1"})");
  testing::internal::CaptureStderr();
  // With false, nothing is written to standard error.
  LoadConfig(q, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ConfigFile(), q);
  GlobalConfig now = Get();
  // Fields that the new file leaves out read as defaults, including Interval.Net, which was set
  // through Write above.
  EXPECT_EQ(now.Ip, "");
  EXPECT_EQ(now.Zk, "127.0.0.1:1");
  EXPECT_EQ(now.Interval.Net, 0);
}

TEST_F(LoadConfigTest, DurationsAndSizesAreClampedWithAWarning) {
  std::string p = write("huge.json", R"({"log": {"logretention": 10000000000,
      "logsize": 9000000000000, "logtotalsize": -9223372036854775808},
      "interval": {"net": 10000000000, "cpu": 60}, "transfer": {"interval": 9223372036854775807},
      "resend": {"splittime": 315360000}})");
  testing::internal::CaptureStderr();
  // Duration fields are clamped to kMaxConfigSeconds and size fields to kMaxConfigMegabytes, with
  // negative values clamped to the negated bound. One warning is logged per changed key, with the
  // given value and the bound taken.
  LoadConfig(p, false);
  std::string err = testing::internal::GetCapturedStderr();
  GlobalConfig c = Get();
  EXPECT_EQ(c.Log.Logretention, kMaxConfigSeconds);
  EXPECT_EQ(c.Log.Logsize, kMaxConfigMegabytes);
  EXPECT_EQ(c.Log.Logtotalsize, -kMaxConfigMegabytes);
  EXPECT_EQ(c.Interval.Net, kMaxConfigSeconds);
  EXPECT_EQ(c.Transfer.Interval, kMaxConfigSeconds);
  EXPECT_EQ(c.Interval.Cpu, 60);                       // in range: untouched
  EXPECT_EQ(c.Resender.Splittime, kMaxConfigSeconds);  // the bound itself is kept
  for (const char* line : {
           "[WARN][config][LoadConfig] transfer.interval 9223372036854775807 is out of range, "
           "taken as 315360000\n",
           "[WARN][config][LoadConfig] interval.net 10000000000 is out of range, taken as "
           "315360000\n",
           "[WARN][config][LoadConfig] log.logsize 9000000000000 is out of range, taken as "
           "1073741824\n",
           "[WARN][config][LoadConfig] log.logtotalsize -9223372036854775808 is out of range, "
           "taken as -1073741824\n",
           "[WARN][config][LoadConfig] log.logretention 10000000000 is out of range, taken as "
           "315360000\n",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "in:\n" << err;
  }
  // A value equal to the bound is left unchanged, so no warning names splittime.
  EXPECT_EQ(err.find("splittime"), std::string::npos) << err;
  // Within the bounds the products the agent forms fit 64 bits.
  EXPECT_LT(kMaxConfigSeconds, INT64_MAX / 1000000000);
  EXPECT_LT(kMaxConfigMegabytes, INT64_MAX / (int64_t{1} << 20));
}

// The operator's page says which numbers are clamped and to what: every
// integer key set to the largest value, the clamped ones must stand in the
// page's table with their bound, the others must not.
TEST(ClampDurationsAndSizes, TheConfigurationPageNamesEveryClampedKeyWithItsBound) {
  // Each key is set to 9223372036854775807, which only 64-bit fields accept; limit.memory, refused
  // above 2147483647 by the range test, is not in this list.
  const std::vector<std::string> integerKeys = {
      "heartbeat.interval", "heartbeat.timeout",    "heartbeat.alive_interval",
      "transfer.interval",  "transfer.timeout",     "interval.cpu",
      "interval.net",       "interval.mem",         "interval.load",
      "interval.diskio",    "interval.agent",       "log.logsize",
      "log.logtotalsize",   "log.logretention",     "http.listen_port",
      "package.size",       "package.frequency",    "package.queuelen",
      "resend.splittime",   "resend.retentiontime",
  };
  std::map<std::string, std::string> sections;
  // Groups members by section, so that heartbeat, for example, collects its three keys, each set
  // to 9223372036854775807. The map then emits the sections in sorted order as members of one JSON
  // object.
  for (const std::string& k : integerKeys) {
    const size_t dot = k.find('.');
    std::string& members = sections[k.substr(0, dot)];
    if (!members.empty()) members += ", ";
    members += "\"" + k.substr(dot + 1) + "\": 9223372036854775807";
  }
  std::string text;
  for (const auto& [section, members] : sections) {
    text += (text.empty() ? "{" : ", ") + ("\"" + section + "\": {" + members + "}");
  }
  GlobalConfig c = mustParse(text + "}");
  std::map<std::string, std::string> clamped;  // key -> bound
  // Each returned line has the key as its first word and the bound as its last; the map keeps key
  // to bound.
  for (const std::string& line : ClampDurationsAndSizes(c)) {
    const size_t space = line.find(' ');
    clamped[line.substr(0, space)] = line.substr(line.rfind(' ') + 1);
  }
  ASSERT_FALSE(clamped.empty());

  std::ifstream in(std::string(AGENT_SOURCE_DIR) + "/docs/configuration.md");
  ASSERT_TRUE(in.good());
  std::vector<std::string> rows;  // the table rows of the section on numbers
  bool inNumbers = false;
  for (std::string l; std::getline(in, l);) {
    // Each level-2 heading resets the flag, so only table rows between "## Numbers" and the next
    // such heading are kept.
    if (l.starts_with("## ")) inNumbers = l == "## Numbers";
    if (inNumbers && l.starts_with("| `")) rows.push_back(l);
  }
  for (const std::string& k : integerKeys) {
    SCOPED_TRACE(k);
    auto row = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) {
      return r.find("`" + k + "`") != std::string::npos;
    });
    // An unclamped key must have no row; a clamped key must have a row naming it with the range
    // "-B to B ", where B is its bound.
    if (!clamped.count(k)) {
      EXPECT_EQ(row, rows.end()) << "listed as clamped, but it is not";
      continue;
    }
    ASSERT_NE(row, rows.end()) << "clamped, but not listed";
    EXPECT_NE(row->find("-" + clamped[k] + " to " + clamped[k] + " "), std::string::npos) << *row;
  }
}

TEST_F(LoadConfigTest, FailuresEndWithStatusOneAndTheirLine) {
  // Each failure logs one ERROR line and exits with status 1; an empty path asks for -c.
  EXPECT_EXIT(LoadConfig("", true), testing::ExitedWithCode(1),
              literal(": [ERROR][config][LoadConfig] use -c to specify configuration file\n"));

  std::string missing = dir_ + "/nope.json";
  EXPECT_EXIT(LoadConfig(missing, true), testing::ExitedWithCode(1),
              literal(": [ERROR][config][LoadConfig] config file: " + missing +
                      " is not existent. maybe you need `mv cfg.example.json cfg.json`\n"));

  std::string bad =
      write("bad.json", R"({"limit": {"memory": 3000000000}, "transfer": {"token": "tok"}})");
  EXPECT_EXIT(LoadConfig(bad, true), testing::ExitedWithCode(1),
              literal(": [ERROR][config][LoadConfig] parse config file: " + bad +
                      " fail: type error at line 1, column 22: limit.memory is out of the "
                      "range of a signed 32-bit integer\n"));

  // A directory can be examined but not read.
  EXPECT_EXIT(LoadConfig(dir_, false), testing::ExitedWithCode(1),
              literal(": [ERROR][config][LoadConfig] read config file: " + dir_ + " fail: read " +
                      dir_ + ": is a directory\n"));

  // Devices and files beyond 16 MiB are refused before they are read.
  EXPECT_EXIT(LoadConfig("/dev/zero", false), testing::ExitedWithCode(1),
              literal(": [ERROR][config][LoadConfig] read config file: /dev/zero fail: read "
                      "/dev/zero: not a regular file\n"));
  std::string huge = dir_ + "/huge.json";
  {
    // ftruncate sets the size to 16777217 bytes, one past the limit the message names, without
    // writing the contents.
    std::FILE* f = std::fopen(huge.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(f), (16 << 20) + 1), 0);
    std::fclose(f);
  }
  EXPECT_EXIT(LoadConfig(huge, false), testing::ExitedWithCode(1),
              literal(": [ERROR][config][LoadConfig] read config file: " + huge + " fail: read " +
                      huge + ": larger than 16777216 bytes\n"));
}

}  // namespace
}  // namespace agent::config
