/*
 * Checks ReceiveQueue, a bounded first-in-first-out queue of MetricValues: Put blocks while the
 * queue is full, PutSome adds only what fits, and Take and TakeUpTo report how many values each
 * take left behind. The helper waitForWaiting spins on Waiting, so a test acts only once a
 * producer is blocked. A blocked producer's value enters in the same step as the take that frees
 * room, so the count left right after that take still includes it. With capacity zero, every value
 * passes straight from a blocked producer to the consumer.
 */
#include "agent/cache/receive_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cache_fixture.h"

namespace agent::cache {
namespace {

using fixture::MetricValue;
using fixture::Value;

// Waits until `n` producers are blocked in Put.
void waitForWaiting(ReceiveQueue& q, size_t n) {
  while (q.Waiting() < n) std::this_thread::yield();
}

TEST(ReceiveQueueTest, KeepsOrderAndReportsWhatIsLeft) {
  ReceiveQueue q(3);
  for (int i = 1; i <= 3; ++i) q.Put(Value(i));
  EXPECT_EQ(q.Len(), 3u);
  size_t left = 99;
  EXPECT_EQ(q.Take(&left).timestamp(), 1);
  EXPECT_EQ(left, 2u);
  EXPECT_EQ(q.Take(&left).timestamp(), 2);
  EXPECT_EQ(q.Take(&left).timestamp(), 3);
  EXPECT_EQ(left, 0u);
}

TEST(ReceiveQueueTest, WaitingProducerRefillsAFullQueueInTheSameStep) {
  ReceiveQueue q(2);
  q.Put(Value(1));
  q.Put(Value(2));
  std::thread producer([&] { q.Put(Value(3)); });
  waitForWaiting(q, 1);
  size_t left = 0;
  EXPECT_EQ(q.Take(&left).timestamp(), 1);
  producer.join();
  EXPECT_EQ(left, 2u);  // still full right after the take
  EXPECT_EQ(q.Take(&left).timestamp(), 2);
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(q.Take(&left).timestamp(), 3);
  EXPECT_EQ(left, 0u);
}

TEST(ReceiveQueueTest, PutSomeTakesWhatFitsWithoutWaiting) {
  auto values = [] {
    std::vector<MetricValue> vs;
    for (int i = 1; i <= 4; ++i) vs.push_back(Value(i));
    return vs;
  };
  {
    ReceiveQueue q(3);
    q.Put(Value(0));
    auto vs = values();
    // Starting at index 1 with one of three slots taken, values 2 and 3 enter and value 4 stays
    // behind, so two is returned.
    EXPECT_EQ(q.PutSome(vs, 1), 2u);  // from the second value, room for two
    EXPECT_EQ(vs[3].timestamp(), 4);  // what did not enter is left as it was
    std::vector<MetricValue> got;
    std::vector<size_t> lefts;
    q.TakeUpTo(10, &got, &lefts);
    EXPECT_EQ(fixture::Stamps(got), (std::vector<int64_t>{0, 2, 3}));
  }
  {
    ReceiveQueue q(0);  // no room: every value waits for the consumer
    auto vs = values();
    EXPECT_EQ(q.PutSome(vs, 0), 0u);
  }
  {
    // A waiting producer keeps its turn: nothing passes it.
    ReceiveQueue q(1);
    q.Put(Value(0));
    std::thread producer([&] { q.Put(Value(9)); });
    waitForWaiting(q, 1);
    size_t left = 0;
    EXPECT_EQ(q.Take(&left).timestamp(), 0);
    producer.join();
    auto vs = values();
    // The waiting producer's 9 took the freed slot, so PutSome finds no room.
    EXPECT_EQ(q.PutSome(vs, 0), 0u);
    EXPECT_EQ(q.Take(&left).timestamp(), 9);
  }
}

TEST(ReceiveQueueTest, TakeUpToReportsWhatEachTakeLeft) {
  ReceiveQueue q(2);
  q.Put(Value(1));
  q.Put(Value(2));
  std::thread producer([&] { q.Put(Value(3)); });
  waitForWaiting(q, 1);
  std::vector<MetricValue> got;
  std::vector<size_t> lefts;
  q.TakeUpTo(10, &got, &lefts);
  producer.join();
  EXPECT_EQ(fixture::Stamps(got), (std::vector<int64_t>{1, 2, 3}));
  // Taking 1 lets the blocked 3 in, so two values are still left after the first take, then one,
  // then none.
  EXPECT_EQ(lefts, (std::vector<size_t>{2, 1, 0}));
  // Never more than asked for.
  for (int i = 4; i <= 5; ++i) q.Put(Value(i));
  got.clear();
  lefts.clear();
  q.TakeUpTo(1, &got, &lefts);
  EXPECT_EQ(fixture::Stamps(got), std::vector<int64_t>{4});
  EXPECT_EQ(lefts, std::vector<size_t>{1});
}

TEST(ReceiveQueueTest, CapacityZeroHandsValuesOverAndHoldsNothing) {
  ReceiveQueue q(0);
  std::vector<std::thread> producers;
  for (int i = 1; i <= 3; ++i) producers.emplace_back([&q, i] { q.Put(Value(i)); });
  std::vector<int64_t> got;
  for (int i = 0; i < 3; ++i) {
    size_t left = 99;
    got.push_back(q.Take(&left).timestamp());
    EXPECT_EQ(left, 0u);
  }
  for (auto& t : producers) t.join();
  // Which blocked producer is served first is not fixed, hence the sort.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(q.Len(), 0u);
}

}  // namespace
}  // namespace agent::cache
