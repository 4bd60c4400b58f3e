// Relayed uploads against the back-end test peer: the upload results of each
// outcome, the batch filled in after the dial, the log lines with the token
// masked, and the counters.
#include "agent/grpc/third_part.h"

#include <gtest/gtest.h>

#include <regex>

#include "agent/config/config.h"
#include "message/tessal3/text.h"
#include "peers/backend/backend_peer.h"
#include "rpc_test_env.h"

namespace agent::rpc {
namespace {

using peers::BackendPeer;
using rpctest::LogCapture;

const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
constexpr char kSenderToken[] = "Snd3rT0k3n";

tessal3::TransferRequest batch(int n) {
  tessal3::TransferRequest req;
  req.set_sessionid("sender-session-1");
  req.set_ip("10.9.9.9");
  req.set_token(kSenderToken);
  for (int i = 0; i < n; ++i) {
    auto* v = req.add_metricvalues();
    v->set_metric("app.req.count");
    v->set_endpoint("host-a");
    v->set_tags("n=" + std::to_string(i));
    v->set_value(i);
    v->set_timestamp(1700000000);
  }
  return req;
}

class ThirdPartTest : public ::testing::Test {
 public:
  void SetUp() override {
    peer = BackendPeer::Start();
    gray = BackendPeer::Start();
    ASSERT_TRUE(peer && gray);
    rpctest::SetTransfer(peer->address(), 5);
    rpctest::SetInstances("transferns", {});
    rpctest::SetInstances("transfergray", {gray->address()});
  }
  std::unique_ptr<BackendPeer> peer, gray;
  LogCapture logs;
};

TEST_F(ThirdPartTest, KeepsTheSendersFieldsAndLogsWithoutTheToken) {
  auto req = batch(3);
  int64_t success = ThirdPartSuccessNum.load();
  peer->SetLatency(41);
  UploadOutcome got = ThirdPartUpload(req, 0);
  ASSERT_TRUE(got.err.ok()) << got.err.message();
  EXPECT_EQ(got.result.ToJson(), R"({"SessionId":"sender-session-1","Total":3,"Valid":3})");
  auto sent = peer->Updates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].SerializeAsString(), req.SerializeAsString());
  EXPECT_EQ(sent[0].token(), kSenderToken);
  EXPECT_EQ(ThirdPartSuccessNum.load(), success + 3);
  EXPECT_EQ(ThirdPartCurrentLatency.load(), 41);
  EXPECT_GE(ThirdPartMaxLatency.load(), 41);

  auto lines =
      logs.Matching("[grpc][ThirdPartUpdate] request to transfer: " + peer->address() + ",body: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sender-session-1"), std::string::npos);
  EXPECT_NE(lines[0].find("**********"), std::string::npos);
  EXPECT_EQ(logs.All().find(kSenderToken), std::string::npos);
  EXPECT_EQ(lines[0], "[grpc][ThirdPartUpdate] request to transfer: " + peer->address() +
                          ",body: " + message::tessal3::LogText(sent[0]));
  EXPECT_EQ(logs.Matching("[grpc][ThirdPartUpdate] response from transfer: " + peer->address() +
                          ",body: {\"Total\":3,\"Invalid\":0,\"Latency\":41,")
                .size(),
            1u);

  // A retry is not logged.
  req = batch(1);
  ASSERT_TRUE(ThirdPartUpload(req, 1).err.ok());
  EXPECT_EQ(logs.Matching("[grpc][ThirdPartUpdate] request to transfer").size(), 1u);
}

TEST_F(ThirdPartTest, EmptyIpAndSessionIdAreFilledInAfterTheDial) {
  auto req = batch(2);
  req.clear_sessionid();
  req.clear_ip();
  UploadOutcome got = ThirdPartUpload(req, 0);
  ASSERT_TRUE(got.err.ok());
  EXPECT_EQ(got.result.Text("SessionId"), "");
  EXPECT_TRUE(std::regex_match(req.sessionid(), kUuid4)) << req.sessionid();
  EXPECT_EQ(req.ip(), rpctest::kIp);
  ASSERT_EQ(peer->Updates().size(), 1u);
  EXPECT_EQ(peer->Updates()[0].sessionid(), req.sessionid());

  // The gray copy carries the primary's filled-in values.
  int64_t graySuccess = ThirdPartGraySuccessNum.load();
  UploadOutcome grayGot = ThirdPartGaryUpload(req, 0);
  ASSERT_TRUE(grayGot.err.ok());
  EXPECT_EQ(grayGot.result.ToJson(),
            R"({"Invalid":0,"SessionID":")" + req.sessionid() + R"(","Total":2,"Valid":2})");
  ASSERT_EQ(gray->Updates().size(), 1u);
  EXPECT_EQ(gray->Updates()[0].SerializeAsString(), req.SerializeAsString());
  EXPECT_EQ(ThirdPartGraySuccessNum.load(), graySuccess + 2);
  EXPECT_EQ(
      logs.Matching("[grpc][ThirdPartGaryUpload] request to transfer: " + gray->address()).size(),
      1u);
}

TEST_F(ThirdPartTest, EmptyBatchSendsNothing) {
  auto req = batch(0);
  UploadOutcome got = ThirdPartUpload(req, 0);
  EXPECT_TRUE(got.err.ok());
  EXPECT_EQ(got.result.ToJson(),
            R"({"Message":"empty point","RetCode":110104,"SessionId":"sender-session-1",)"
            R"("Total":0,"Valid":0})");
  UploadOutcome grayGot = ThirdPartGaryUpload(req, 0);
  EXPECT_TRUE(grayGot.err.ok());
  EXPECT_EQ(grayGot.result.ToJson(), R"({"Invalid":0,"SessionID":"sender-session-1","Total":0})");
  EXPECT_EQ(peer->CallCount() + gray->CallCount(), 0u);
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(ThirdPartTest, PartlyRefusedIsASuccessAndKeepsTheInvalidCount) {
  peer->SetInvalid(2);
  gray->SetInvalid(2);
  auto req = batch(5);
  UploadOutcome got = ThirdPartUpload(req, 0);
  ASSERT_TRUE(got.err.ok());
  EXPECT_EQ(got.result.ToJson(), R"({"Invalid":2,"Message":"points total:5,invalid num:2",)"
                                 R"("SessionId":"sender-session-1","Total":5,"Valid":3})");
  EXPECT_EQ(ThirdPartInvalidPoints.load(), 2);
  UploadOutcome grayGot = ThirdPartGaryUpload(req, 0);
  ASSERT_TRUE(grayGot.err.ok());
  EXPECT_EQ(grayGot.result.ToJson(), R"({"Invalid":2,"Message":"points total:5,invalid num:2",)"
                                     R"("SessionID":"sender-session-1","Total":5,"Valid":3})");
  EXPECT_EQ(ThirdPartGrayInvalidPoints.load(), 2);

  // The invalid count is the last one above 0, not a sum.
  peer->SetInvalid(0);
  ASSERT_TRUE(ThirdPartUpload(req, 0).err.ok());
  EXPECT_EQ(ThirdPartInvalidPoints.load(), 2);
}

TEST_F(ThirdPartTest, WhollyRefusedIsAnErrorButCounted) {
  peer->SetInvalid(BackendPeer::kAllInvalid);
  gray->SetInvalid(BackendPeer::kAllInvalid);
  auto req = batch(4);
  int64_t success = ThirdPartSuccessNum.load();
  UploadOutcome got = ThirdPartUpload(req, 0);
  EXPECT_EQ(got.err.message(), "points total:4,invalid num:4");
  EXPECT_EQ(got.result.ToJson(),
            R"({"Invalid":4,"Message":"points total:4,invalid num:4","RetCode":110109,)"
            R"("SessionId":"sender-session-1","Total":4,"Valid":0})");
  EXPECT_EQ(ThirdPartSuccessNum.load(), success + 4);
  EXPECT_EQ(ThirdPartInvalidPoints.load(), 4);

  UploadOutcome grayGot = ThirdPartGaryUpload(req, 0);
  EXPECT_EQ(grayGot.err.message(), "points total:4,invalid num:4");
  EXPECT_EQ(grayGot.result.ToJson(), R"({"Invalid":4,"Message":"points total:4,invalid num:4",)"
                                     R"("SessionID":"sender-session-1","Total":4})");
}

// Each failure: the primary's and the gray relay's message, code and error,
// and the log line of the primary.
TEST_F(ThirdPartTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(ThirdPartTest&)> arrange;
    bool noToken;
    std::string message;  // "" : the error's text, checked against `error`
    int code;
    std::string error;
    std::string logged;
    std::string grayError;
  };
  const std::string stopped = [] {
    auto p = BackendPeer::Start();
    std::string a = p->address();
    p->Stop();
    return a;
  }();
  const std::vector<Case> cases = {
      {"no token", [](ThirdPartTest&) {}, true, "Third part request token is empty", TokenEmpty,
       "Third part request token is empty",
       "[grpc][ThirdPartUpdate] Third part request token is empty",
       "Third part request token is empty"},
      {"no instance",
       [](ThirdPartTest&) {
         rpctest::SetTransfer("", 5);
         rpctest::SetInstances("transfergray", {});
       },
       false, "get transfer addr from zk failed", GetZKFailed, "get transfer addr from zk failed",
       "[grpc][ThirdPartUpdate] get transfer addr from zk failed:\n",
       "get UpdateGary addr from zk failed"},
      {"unusable address",
       [](ThirdPartTest&) {
         rpctest::SetTransfer("nohost", 5);
         rpctest::SetInstances("transfergray", {});  // an instance always has a port
       },
       false, "address nohost: missing port in address", FailToConnectTransfer,
       "address nohost: missing port in address",
       "[grpc][ThirdPartUpdate] connection to transfer nohost failed: address nohost: missing "
       "port in address",
       "get UpdateGary addr from zk failed"},
      {"peer down",
       [&stopped](ThirdPartTest&) {
         rpctest::SetTransfer(stopped, 5);
         rpctest::SetInstances("transfergray", {stopped});
       },
       false, "", FailToTransfer, "rpc error: code = Unavailable desc = ",
       "[grpc][ThirdPartUpdate] sender to transfer: " + stopped +
           " failed: rpc error: code = Unavailable",
       "rpc error: code = Unavailable desc = "},
      {"no time", [](ThirdPartTest& t) { rpctest::SetTransfer(t.peer->address(), 0); }, false,
       "rpc error: code = DeadlineExceeded desc = Deadline Exceeded", FailToTransfer,
       "rpc error: code = DeadlineExceeded desc = Deadline Exceeded",
       "[grpc][ThirdPartUpdate] sender to transfer: ",
       "rpc error: code = DeadlineExceeded desc = Deadline Exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpctest::SetTransfer(peer->address(), 5);
    rpctest::SetInstances("transfergray", {gray->address()});
    peer->Clear();
    gray->Clear();
    c.arrange(*this);
    LogCapture caseLogs;
    auto req = batch(2);
    if (c.noToken) req.clear_token();
    req.clear_sessionid();
    int64_t success = ThirdPartSuccessNum.load();
    UploadOutcome got = ThirdPartUpload(req, 0);
    EXPECT_EQ(got.err.message().rfind(c.error, 0), 0u) << got.err.message();
    EXPECT_EQ(got.result.Text("Message"), c.message.empty() ? got.err.message() : c.message);
    EXPECT_EQ(got.result.Number("RetCode"), c.code);
    EXPECT_EQ(got.result.Number("Total"), 2);
    EXPECT_EQ(got.result.Number("Valid"), 0);
    EXPECT_EQ(got.result.Text("SessionId"), "");
    EXPECT_EQ(caseLogs.Matching(c.logged).size(), 1u) << caseLogs.All();
    EXPECT_EQ(ThirdPartSuccessNum.load(), success);

    UploadOutcome grayGot = ThirdPartGaryUpload(req, 0);
    EXPECT_EQ(grayGot.err.message().rfind(c.grayError, 0), 0u) << grayGot.err.message();
    EXPECT_FALSE(grayGot.result.Has("RetCode"));
    EXPECT_TRUE(grayGot.result.Has("Message"));
    EXPECT_EQ(peer->CallCount() + gray->CallCount(), 0u);
  }
  EXPECT_EQ(logs.All().find(kSenderToken), std::string::npos);
}

TEST_F(ThirdPartTest, GrayIgnoresTheConfiguredAddress) {
  auto req = batch(1);
  ASSERT_TRUE(ThirdPartGaryUpload(req, 0).err.ok());
  EXPECT_EQ(gray->CallCount(), 1u);
  EXPECT_EQ(peer->CallCount(), 0u);
  rpctest::SetInstances("transfergray", {});
  UploadOutcome got = ThirdPartGaryUpload(req, 0);
  EXPECT_EQ(got.err.message(), "get UpdateGary addr from zk failed");
  EXPECT_EQ(got.result.Text("Message"), "get transfer addr from zk failed");
  EXPECT_EQ(logs.Matching("[grpc][ThirdPartGaryUpload] get transfer addr from zk failed\n").size(),
            1u);
}

TEST_F(ThirdPartTest, PrimaryFindsAnInstanceWhenNoAddressIsSet) {
  rpctest::SetTransfer("", 5);
  rpctest::SetInstances("transferns", {peer->address()});
  auto req = batch(1);
  ASSERT_TRUE(ThirdPartUpload(req, 0).err.ok());
  EXPECT_EQ(peer->CallCount(), 1u);
}

}  // namespace
}  // namespace agent::rpc
