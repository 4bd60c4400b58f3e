#include "agent/grpc/ring.h"

#include <gtest/gtest.h>

namespace agent::rpc {
namespace {

TEST(Crc32, IsTheIeeeChecksum) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
}

// Expected picks worked out apart from this code: each member on the points
// CRC-32("0"+member) ... CRC-32("19"+member), a key going to the first point
// strictly above CRC-32(key), wrapping round.
TEST(HashRing, PicksFollowTheCrcRule) {
  HashRing ring(20);
  for (const char* m : {"10.0.0.1:8433", "10.0.0.2:8433", "10.0.0.3:8433"}) ring.Add(m);
  struct Case {
    const char* key;
    const char* member;
  } cases[] = {
      {"192.168.1.10", "10.0.0.3:8433"},
      {"192.168.1.11", "10.0.0.3:8433"},
      {"10.20.30.40", "10.0.0.1:8433"},
      {"172.16.0.5", "10.0.0.2:8433"},
      {"10.1.2.3", "10.0.0.1:8433"},
      {"127.0.0.1", "10.0.0.1:8433"},
      // CRC-32 above every point: wraps to the lowest point.
      {"10.9.0.31", "10.0.0.3:8433"},
      // CRC-32 equal to the point "0"+"10.0.0.1:8433": the next point wins.
      {"010.0.0.1:8433", "10.0.0.2:8433"},
  };
  for (const Case& c : cases) {
    auto got = ring.Get(c.key);
    ASSERT_TRUE(got.ok()) << c.key;
    EXPECT_EQ(*got, c.member) << c.key;
  }
}

TEST(HashRing, EmptyRingIsAnError) {
  HashRing ring;
  auto got = ring.Get("10.1.2.3");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "empty circle");
}

TEST(HashRing, SingleMemberOwnsEveryKey) {
  HashRing ring;
  ring.Add("10.0.0.9:1");
  for (const char* k : {"a", "b", "10.9.0.31", ""}) EXPECT_EQ(*ring.Get(k), "10.0.0.9:1");
}

}  // namespace
}  // namespace agent::rpc
