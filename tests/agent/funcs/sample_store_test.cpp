// The sample store template on scripted sources: how passes roll in, what a
// failed pass or an absent key does, the source's hooks, and what a reader
// sees while the sampler runs.
#include "agent/funcs/sample_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace agent::funcs {
namespace {

struct Reading {
  std::string key;
  int value = 0;
  int second = 0;  // readings of one second do not supersede each other
};

using Pass = common::Result<std::vector<Reading>>;

// Hands out the passes it was given, in order.
struct ScriptedKeyed {
  using Sample = Reading;
  explicit ScriptedKeyed(std::deque<Pass>* script) : script(script) {}
  Pass Read() {
    Pass p = std::move(script->front());
    script->pop_front();
    return p;
  }
  static const std::string& KeyOf(const Reading& r) { return r.key; }
  static bool Supersedes(const Reading& newest, const Reading& next) {
    return newest.second != next.second;
  }
  std::deque<Pass>* script;
};

using KeyedStore = SampleStore<ScriptedKeyed>;

// "key:newest,previous ..." with "-" for an empty place.
std::string show(const KeyedStore& store) {
  std::string out;
  store.ForEach([&](const std::string& key, const KeyedStore::Window& w) {
    if (!out.empty()) out += ' ';
    out += key + ':';
    for (size_t i = 0; i < w.size(); ++i) {
      if (i > 0) out += ',';
      out += w[i] ? std::to_string(w[i]->value) : "-";
    }
  });
  return out;
}

TEST(KeyedSampleStore, PassesRollIn) {
  struct Step {
    const char* what;
    Pass pass;
    std::string want;
  };
  const std::vector<Step> steps = {
      {"first readings", std::vector<Reading>{{"a", 1, 1}, {"b", 10, 1}}, "a:1,- b:10,-"},
      {"second readings", std::vector<Reading>{{"a", 2, 2}, {"b", 20, 2}}, "a:2,1 b:20,10"},
      {"the oldest drops out", std::vector<Reading>{{"a", 3, 3}, {"b", 30, 3}}, "a:3,2 b:30,20"},
      {"a failed pass changes nothing", common::Error("unreadable"), "a:3,2 b:30,20"},
      {"same second: the pair stays, the key too", std::vector<Reading>{{"a", 4, 3}, {"b", 40, 4}},
       "a:3,2 b:40,30"},
      {"b goes while c comes", std::vector<Reading>{{"a", 5, 5}, {"c", 1, 5}}, "a:5,3 c:1,-"},
      {"a key read twice in one pass counts once",
       std::vector<Reading>{{"c", 2, 6}, {"c", 3, 7}, {"d", 1, 6}}, "c:3,2 d:1,-"},
      {"an empty pass empties the store", std::vector<Reading>{}, ""},
  };
  std::deque<Pass> script;
  for (const auto& s : steps) script.push_back(s.pass);
  KeyedStore store(&script);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(store.Update().ok(), s.pass.ok());
    EXPECT_EQ(show(store), s.want);
  }
}

TEST(KeyedSampleStore, CopyIsDetachedFromTheStore) {
  std::deque<Pass> script = {std::vector<Reading>{{"a", 1, 1}}, std::vector<Reading>{{"a", 2, 2}}};
  KeyedStore store(&script);
  ASSERT_TRUE(store.Update().ok());
  auto copy = store.Copy();
  ASSERT_TRUE(store.Update().ok());
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy["a"][0]->value, 1);
  EXPECT_FALSE(copy["a"][1].has_value());
  EXPECT_EQ(store.Copy()["a"][1]->value, 1);
}

TEST(KeyedSampleStore, SwapCarriesThePassCount) {
  // The windows remember the pass that last read them: after a swap the
  // store's own count must come along, or a key absent from the next pass
  // would look as if read in it.
  std::deque<Pass> a = {std::vector<Reading>{{"x", 1, 1}}, std::vector<Reading>{{"x", 2, 2}}};
  std::deque<Pass> b = {std::vector<Reading>{{"y", 1, 1}}, std::vector<Reading>{{"z", 1, 1}}};
  KeyedStore first(&a), second(&b);
  ASSERT_TRUE(first.Update().ok());
  ASSERT_TRUE(first.Update().ok());
  ASSERT_TRUE(second.Update().ok());
  first.Swap(second);
  EXPECT_EQ(show(first), "y:1,-");
  EXPECT_EQ(show(second), "x:2,1");
  ASSERT_TRUE(second.Update().ok());  // reads b's next pass: z only
  EXPECT_EQ(show(second), "z:1,-");
  first.Swap(first);
  EXPECT_EQ(show(first), "y:1,-");
}

TEST(KeyedSampleStore, ReaderSeesOnePassWhole) {
  // Every pass gives all keys the pass's number; a reader that saw windows of
  // two passes would see two numbers.
  constexpr int kPasses = 2000;
  std::deque<Pass> script;
  for (int i = 1; i <= kPasses; ++i) {
    script.push_back(std::vector<Reading>{{"a", i, i}, {"b", i, i}, {"c", i, i}});
  }
  KeyedStore store(&script);
  std::thread sampler([&] {
    for (int i = 0; i < kPasses; ++i) (void)store.Update();
  });
  int checked = 0;
  while (checked < 200) {
    std::vector<int> newest, previous;
    store.ForEach([&](const std::string&, const KeyedStore::Window& w) {
      newest.push_back(w[0] ? w[0]->value : 0);
      previous.push_back(w[1] ? w[1]->value : 0);
    });
    if (newest.size() < 3) continue;
    ASSERT_EQ(newest, std::vector<int>(3, newest[0]));
    ASSERT_EQ(previous, std::vector<int>(3, previous[0]));
    ++checked;
  }
  sampler.join();
}

// A source of whole samples: 0, 1, 2, ...
struct Counting {
  using Sample = int;
  common::Result<int> Read() { return next++; }
  // Sees the window before it shifts: 3 becomes 30 plus the sample then in
  // second place.
  static void Carry(SampleWindow<int, 3>& window, int& sample) {
    if (sample == 3) sample = 30 + *window[1];
  }
  int next = 0;
};

TEST(SampleStore, WindowShiftsByOnePlace) {
  SampleStore<Counting, 3> store;
  using Window = SampleStore<Counting, 3>::Window;
  EXPECT_EQ(store.Last(), (Window{}));
  EXPECT_FALSE(store.Full());
  ASSERT_TRUE(store.Update().ok());
  ASSERT_TRUE(store.Update().ok());
  EXPECT_EQ(store.Last(), (Window{1, 0, std::nullopt}));
  EXPECT_FALSE(store.Full());
  ASSERT_TRUE(store.Update().ok());
  EXPECT_TRUE(store.Full());
  ASSERT_TRUE(store.Update().ok());
  EXPECT_EQ(store.Last(), (Window{31, 2, 1}));
  EXPECT_EQ(store.Read([](const Window& w) { return *w[0] + *w[2]; }), 32);
}

}  // namespace
}  // namespace agent::funcs
