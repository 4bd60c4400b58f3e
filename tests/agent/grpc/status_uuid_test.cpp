#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <regex>
#include <set>
#include <thread>
#include <vector>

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

// Calls on other tasks go on while a test replaces the source: each call
// uses one whole source, old or new, never one half replaced.
TEST(TryNewUUID, TheTestSourceMayBeReplacedWhileCallsRun) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        auto id = TryNewUUID();
        if (!id.ok() || id->size() != 36) ++torn;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    // Held by the source on the heap, so a source freed under a call shows.
    std::vector<uint8_t> bytes(64, static_cast<uint8_t>(i));
    SetUUIDSourceForTest([bytes](void* buf, size_t len) {
      for (uint8_t b : bytes) {
        if (b != bytes[0]) return common::Error("torn source");
      }
      std::memcpy(buf, bytes.data(), len);
      return common::Error();
    });
  }
  SetUUIDSourceForTest(nullptr);
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace agent::rpc
