#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "agent/grpc/status.h"
#include "agent/grpc/uuid.h"

namespace agent::rpc {
namespace {

TEST(StatusError, RendersCamelCaseCodeAndDescription) {
  struct Case {
    grpc::StatusCode code;
    const char* text;
  } cases[] = {
      {grpc::StatusCode::CANCELLED, "rpc error: code = Canceled desc = m"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "rpc error: code = DeadlineExceeded desc = m"},
      {grpc::StatusCode::UNAVAILABLE, "rpc error: code = Unavailable desc = m"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "rpc error: code = ResourceExhausted desc = m"},
      {grpc::StatusCode::UNAUTHENTICATED, "rpc error: code = Unauthenticated desc = m"},
      {static_cast<grpc::StatusCode>(20), "rpc error: code = Code(20) desc = m"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusError(grpc::Status(c.code, "m")).message(), c.text);
  EXPECT_TRUE(StatusError(grpc::Status::OK).ok());
}

TEST(NewUUID, IsAFreshVersion4Text) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace agent::rpc
