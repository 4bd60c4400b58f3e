// One-line log text: the token never shows, the message is left alone, and
// undeclared enumeration numbers come out as numbers.
#include "message/tessal3/text.h"

#include <gtest/gtest.h>

#include "tessal3/tessal3.pb.h"
#include "vorn/vorn.55000.56000.pb.h"

namespace message::tessal3 {
namespace {

TEST(LogText, TransferRequestOnOneLineWithTokenMasked) {
  ::tessal3::TransferRequest req;
  req.set_sessionid("sid");
  req.set_ip("10.0.0.1");
  // Ten characters come out as ten asterisks, and "abc" as three below, so masking keeps the
  // token's length.
  req.set_token("0123456789");
  auto* v = req.add_metricvalues();
  v->set_metric("sys.host.cpu");
  v->set_value(1.5);
  v->set_tags("a=\"b\"");
  // The snapshot is taken before LogText runs, so the check at the end proves the masking was done
  // on a copy and the request itself is unchanged.
  const std::string before = req.SerializeAsString();

  const std::string text = LogText(req);
  // Token is set before the values but printed last, so the field order in the text does not
  // follow the order of the setters; the quotes inside Tags are escaped.
  EXPECT_EQ(text,
            "SessionId: \"sid\" Ip: \"10.0.0.1\" MetricValues { Metric: \"sys.host.cpu\" "
            "Tags: \"a=\\\"b\\\"\" Value: 1.5 } Token: \"**********\"");
  EXPECT_EQ(req.token(), "0123456789");
  EXPECT_EQ(req.SerializeAsString(), before);

  ::tessal3::TransferStringRequest sreq;
  sreq.set_token("abc");
  EXPECT_EQ(LogText(sreq), "Token: \"***\"");
  // An empty message gives an empty string, with no stray separators.
  EXPECT_EQ(LogText(::tessal3::TransferRequest()), "");
}

TEST(LogText, OnlyTheBatchTokenIsMasked) {
  ::tessal3::ReportVersionRequest req;
  req.set_ip("h");
  req.set_version("2.3.10");
  req.set_sessionid("s");
  EXPECT_EQ(LogText(req), "Ip: \"h\" Version: \"2.3.10\" SessionId: \"s\"");
  ::tessal3::MonitorItemsResponse resp;
  resp.add_monitorports(22);
  resp.add_monitorports(80);
  // The newline is escaped as \n so the output stays on one line; each element of the repeated
  // port field gets its own "MonitorPorts:" entry.
  resp.add_monitorprocesses()->set_processname("sshd\n");
  EXPECT_EQ(LogText(resp),
            "MonitorProcesses { ProcessName: \"sshd\\n\" } MonitorPorts: 22 MonitorPorts: 80");
}

TEST(EnumName, UndeclaredNumbersAsDecimal) {
  ::tessal3::ResenderRequest r;
  // 12 is not declared in ReceivingMoudle, yet LogText prints the number instead of dropping the
  // field.
  r.set_module(static_cast<::tessal3::ReceivingMoudle>(12));
  EXPECT_EQ(LogText(r), "Module: 12");
  r.set_module(::tessal3::JUDGE);
  EXPECT_EQ(LogText(r), "Module: JUDGE");

  // The generated _Name gives an empty string for an undeclared number, which is the case EnumName
  // turns into decimal text.
  EXPECT_EQ(::tessal3::SECTION_Name(static_cast<::tessal3::SECTION>(12)), "");
  EXPECT_EQ(EnumName(static_cast<::tessal3::SECTION>(12)), "12");
  EXPECT_EQ(EnumName(::tessal3::HOUR), "HOUR");
  // Negative undeclared numbers keep their sign.
  EXPECT_EQ(EnumName(static_cast<::tessal3::METHOD>(-3)), "-3");
  EXPECT_EQ(EnumName(static_cast<brisca::vorn::ZEVENT>(7)), "7");
  EXPECT_EQ(EnumName(brisca::vorn::Z_SESSION_EVENT), "Z_SESSION_EVENT");
  // The descriptor overload takes a raw int and still finds the declared name.
  EXPECT_EQ(EnumName(brisca::vorn::ZEVENT_descriptor(), -2), "Z_NOTWATCHING_EVENT");
}

}  // namespace
}  // namespace message::tessal3
