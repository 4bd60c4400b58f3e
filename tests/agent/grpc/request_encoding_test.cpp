#include "agent/grpc/request_encoding.h"

#include <gtest/gtest.h>

namespace agent::rpc {
namespace {

std::string bytes(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(bb.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

TEST(EncodeRequest, SameBytesAsTheRequestMessage) {
  std::vector<tessal3::TransferRequest::MetricValue> values(3);
  values[0].set_metric("sys.host.cpu.usage");
  values[0].set_value(0.30000000000000004);
  values[0].set_timestamp(-5);
  values[2].set_tags(std::string(300, 't'));  // a value longer than one length byte
  values[2].set_frequency(60);
  struct Case {
    RequestHead head;
    size_t n;
  } cases[] = {
      {{"5b0f4bb6-3a55-4d6b-9a3c-2f1d4f1b7a90", "10.1.2.3", "0123456789"}, 3},
      {{"id", "", ""}, 3},
      {{"", "", ""}, 0},
      {{std::string(200, 's'), "ip", "tok"}, 0},
  };
  for (const Case& c : cases) {
    tessal3::TransferRequest want;
    want.set_sessionid(c.head.sessionId);
    want.set_ip(c.head.ip);
    want.set_token(c.head.token);
    std::vector<tessal3::TransferRequest::MetricValue> vs(values.begin(), values.begin() + c.n);
    for (const auto& v : vs) *want.add_metricvalues() = v;
    EXPECT_EQ(bytes(EncodeRequest(c.head, vs)), want.SerializeAsString());
  }
}

TEST(EncodeRequest, StringValues) {
  std::vector<tessal3::TransferStringRequest::MetricValue> values(2);
  values[0].set_metric("app.state");
  values[0].set_value("up");
  values[1].set_timestamp(1700000000);
  tessal3::TransferStringRequest want;
  want.set_sessionid("id");
  want.set_ip("10.1.2.3");
  want.set_token("tok");
  for (const auto& v : values) *want.add_metricvalues() = v;
  EXPECT_EQ(bytes(EncodeRequest({"id", "10.1.2.3", "tok"}, values)), want.SerializeAsString());
}

}  // namespace
}  // namespace agent::rpc
