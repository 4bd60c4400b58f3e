// Getters of absent and present messages.
#include "message/tessal3/getters.h"

#include <gtest/gtest.h>

#include "brisca/brisca.pb.h"
#include "tessal3/tessal3.pb.h"
#include "vorn/vorn.55000.56000.pb.h"

namespace message::tessal3 {
namespace {

// Through null pointers, lists come back empty, text empty and numbers zero. Enums give what the
// default instance holds.
TEST(Getters, AbsentMessageGivesZeroValues) {
  const ::tessal3::MonitorItemsResponse* none = nullptr;
  EXPECT_EQ(GetMonitorItems(none).size(), 0);
  EXPECT_EQ(GetMonitorProcesses(none).size(), 0);
  EXPECT_EQ(GetMonitorPorts(none).size(), 0);
  EXPECT_EQ(GetSessionId(none), "");

  const ::tessal3::TransferRequest::MetricValue* mv = nullptr;
  EXPECT_EQ(GetValue(mv), 0.0);
  EXPECT_EQ(GetTimestamp(mv), 0);
  const ::tessal3::TransferStringRequest::MetricValue* smv = nullptr;
  EXPECT_EQ(GetValue(smv), "");
  const ::tessal3::AlarmPushWarnRequest* push = nullptr;
  // GetPushinfo of null returns the default nested message by reference, so its address can be
  // passed straight to the next getter.
  EXPECT_EQ(GetAuthkey(&GetPushinfo(push)), 0u);
  const ::tessal3::SingleRequest* single = nullptr;
  EXPECT_EQ(GetSection(single), ::tessal3::NATIVE);
  EXPECT_EQ(GetMethod(single), ::tessal3::MEAN);
}

TEST(Getters, PresentMessageGivesItsFields) {
  ::tessal3::MonitorItemsResponse resp;
  resp.add_monitorports(22);
  resp.set_sessionid("s-1");
  resp.add_monitoritems()->set_scriptmd5("abc");
  EXPECT_EQ(GetMonitorPorts(&resp).size(), 1);
  EXPECT_EQ(GetSessionId(&resp), "s-1");
  // The element's address is passed, so getters work on nested elements too.
  EXPECT_EQ(GetScriptMD5(&resp.monitoritems(0)), "abc");
}

// An absent proto2 message gives the declared default. A present message with an explicit 0 gives
// 0, and a present empty one again gives the default.
TEST(Getters, Proto2DefaultsOfAbsentMessages) {
  const brisca::Head* head = nullptr;
  EXPECT_EQ(GetMagicFlag(head), 305400199u);
  brisca::Head zero;
  zero.set_magic_flag(0);
  EXPECT_EQ(GetMagicFlag(&zero), 0u);

  const brisca::vorn::WatchCallback* cb = nullptr;
  EXPECT_EQ(GetEvent(cb), brisca::vorn::Z_SESSION_EVENT);
  brisca::vorn::WatchCallback empty;
  EXPECT_EQ(GetEvent(&empty), brisca::vorn::Z_SESSION_EVENT);

  // Fields without declared defaults fall back to zero values even in proto2.
  const brisca::vorn::NameNodeContent* nnc = nullptr;
  EXPECT_EQ(GetIp(nnc), "");
  EXPECT_EQ(GetPort(nnc), 0u);
  EXPECT_EQ(GetReserved(nnc), "");
}

}  // namespace
}  // namespace message::tessal3
