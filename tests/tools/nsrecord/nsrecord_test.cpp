// The record tool as an operator runs it, against a real ZooKeeper server on
// loopback: a record it adds is read by the agent's own fetch as the address
// given; list shows what the agent makes of each node; every refusal exits
// with its status and a line that says why.
#include <gtest/gtest.h>

#include <chrono>

#include "e2e/agent_process.h"
#include "peers/zookeeper/loopback.h"
#include "peers/zookeeper/zk_admin.h"
#include "peers/zookeeper/zookeeper_suite.h"
#include "quillon/utils/nameservice/name_container.h"
#include "tools/nsrecord/record.h"

namespace {

using namespace std::chrono_literals;

// Each test runs the built record tool as a separate process against the suite's ZooKeeper server,
// whose address addr() gives.
class NsRecordTest : public peers::ZooKeeperSuite {
 protected:
  // Returns the tool's exit status and the text it wrote to standard output and standard error,
  // for the tests to compare.
  static e2e::RunResult tool(std::vector<std::string> args) {
    return e2e::RunAgent(std::move(args), tmp().path(), {}, 60s,
                         AGENT_BINARY_DIR "/src/tools/nsrecord/agent-nsrecord");
  }
  // Every call, across all tests, gets the same working directory.
  static e2e::TempDir& tmp() {
    // Built with new on first use and never deleted, so the directory is made once and is never
    // torn down between tests.
    static e2e::TempDir& dir = *new e2e::TempDir("nsrecord");
    return dir;
  }
};

TEST_F(NsRecordTest, HelpPrintsTheUsageAndSucceeds) {
  // Both spellings must behave alike, so each one is checked for status, usage text and quiet
  // standard error.
  for (const char* flag : {"-h", "--help"}) {
    auto r = tool({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_NE(r.out.find("add <zk> <service path> <instance> <ip> <port>"), std::string::npos);
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
}

TEST_F(NsRecordTest, AddedRecordIsWhatTheAgentReads) {
  auto r = tool({"add", addr(), "/ops/transfer", "instance-1", "127.0.0.1", "8433"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/ops/transfer/instance-1 127.0.0.1:8433\n");

  auto& nc = quillon::nameservice::nameContainer();
  // The agent's own fetch loads the service path under the name "transferns"; GetAllInstance then
  // reads that name, so this checks the record from the agent's side.
  ASSERT_TRUE(nc.FetchZkListName(addr(), "transferns", "/ops/transfer").ok());
  auto all = quillon::nameservice::GetAllInstance("transferns");
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].GetIp(), "127.0.0.1");
  EXPECT_EQ((*all)[0].GetPort(), 8433u);

  // A second instance, and one node the agent skips (text written by hand).
  ASSERT_EQ(
      tool({"add", addr(), "/ops/transfer", "instance-2", "transfer-b.example", "9000"}).status, 0);
  peers::ZkAdmin admin(addr());
  // This node holds bare "ip:port" text, not what the tool writes, which is why the agent skips
  // it.
  ASSERT_TRUE(admin.Create("/ops/transfer/by-hand", "127.0.0.1:8433").ok());
  auto l = tool({"list", addr(), "/ops/transfer"});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("instance-1 127.0.0.1:8433\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("instance-2 transfer-b.example:9000\n"), std::string::npos) << l.out;
  // List still shows the skipped node, with the agent's reason after the colon.
  EXPECT_NE(l.out.find("by-hand skipped by the agent: "), std::string::npos) << l.out;

  // An existing node is left as it was.
  auto again = tool({"add", addr(), "/ops/transfer", "instance-1", "127.0.0.9", "1"});
  // Failures reported by ZooKeeper exit with 1; the argument refusals in the next test exit with
  // 2.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "agent-nsrecord: create /ops/transfer/instance-1: zk: node already exists\n");
  auto kept = admin.Data("/ops/transfer/instance-1");
  ASSERT_TRUE(kept.ok());
  auto keptAddr = tools::nsrecord::DescribeRecord(*kept);
  ASSERT_TRUE(keptAddr.ok());
  EXPECT_EQ(*keptAddr, "127.0.0.1:8433");

  ASSERT_EQ(tool({"remove", addr(), "/ops/transfer", "instance-1"}).status, 0);
  // Removing the same instance twice: the second try reaches ZooKeeper and fails there.
  auto gone = tool({"remove", addr(), "/ops/transfer", "instance-1"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "agent-nsrecord: remove /ops/transfer/instance-1: zk: node does not exist\n");
  // After a fresh fetch only instance-2 counts: instance-1 is gone and by-hand is still skipped,
  // so the size is 1.
  ASSERT_TRUE(nc.FetchZkListName(addr(), "transferns", "/ops/transfer").ok());
  all = quillon::nameservice::GetAllInstance("transferns");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].GetIp(), "transfer-b.example");
}

TEST_F(NsRecordTest, RefusalsSayWhyWithTheirStatus) {
  // A free loopback port has no listener, so dialing it is refused rather than timed out.
  const std::string down = peers::LoopbackAddress(peers::FreeLoopbackPort());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the first line of standard error
  };
  // Ports 0 and 65536 sit just past each end of the allowed range; "80x" shows that trailing text
  // is refused too.
  const std::vector<Case> cases = {
      {{}, 2, "agent-nsrecord: no command given"},
      {{"put", addr(), "/a"}, 2, "agent-nsrecord: unknown command \"put\""},
      {{"add", addr(), "/a", "i"}, 2, "agent-nsrecord: add takes 5 operands, not 3"},
      {{"add", addr(), "/a", "i", "10.0.0.1", "0"},
       2,
       "agent-nsrecord: the port is not a number from 1 to 65535"},
      {{"add", addr(), "/a", "i", "10.0.0.1", "65536"},
       2,
       "agent-nsrecord: the port is not a number from 1 to 65535"},
      {{"add", addr(), "/a", "i", "10.0.0.1", "80x"},
       2,
       "agent-nsrecord: the port is not a number from 1 to 65535"},
      {{"add", addr(), "/a", "i", "::1", "80"},
       2,
       "agent-nsrecord: the ip holds a ':' (the agent dials \"<ip>:<port>\"; give an IPv4 "
       "address or a host name)"},
      {{"add", addr(), "/a", "i", "", "80"}, 2, "agent-nsrecord: the ip is empty"},
      {{"add", addr(), "a/b", "i", "10.0.0.1", "80"},
       2,
       "agent-nsrecord: the service path must look like /a/b (no closing '/', no empty step)"},
      {{"add", addr(), "/a/", "i", "10.0.0.1", "80"},
       2,
       "agent-nsrecord: the service path must look like /a/b (no closing '/', no empty step)"},
      {{"remove", addr(), "/a", "x/y"},
       2,
       "agent-nsrecord: the instance name must be one path step (not empty, no '/')"},
      {{"list", addr(), "/no/such/service"},
       1,
       "agent-nsrecord: list /no/such/service: zk: node does not exist"},
      {{"list", down, "/a"},
       1,
       "agent-nsrecord: list /a: dial tcp " + down + ": connect: connection refused"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets make an empty operand visible as "[]" in a failure message.
    for (const auto& a : c.args) shown += " [" + a + "]";
    auto r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << shown;
    // Only the first line is compared; when there is no newline, find gives npos and substr keeps
    // the whole text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << shown;
    // Every refusal writes nothing to standard output.
    EXPECT_TRUE(r.out.empty()) << shown << ": " << r.out;
  }
}

}  // namespace
