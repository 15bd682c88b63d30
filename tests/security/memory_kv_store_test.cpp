/*
 * Drives the in-memory store with a clock the tests set by hand, so that expiry is checked to the
 * second without waiting. An entry stays readable while the clock is at or before its expiry
 * second; after that a read hides it, but Size still counts it until a sweep takes it out. One
 * case calls Sweep itself, another leaves it to the background sweep, which runs on real time
 * while expiry follows the test clock.
 */
#include "security/memory_kv_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace folio::security {
namespace {

using std::chrono::seconds;

constexpr std::int64_t kT = 1'700'000'000;

class MemoryKVStoreTest : public ::testing::Test {
 protected:
  // Declared before the store and so destroyed after it, because the store's clock callback reads
  // this field. Atomic because a background sweep may read it while a test changes it.
  std::atomic<std::int64_t> now_{kT};
  MemoryKVStore store_{[this] { return now_.load(); }};

  // Leaves the clock at the given time, so later calls in the same test run from there.
  std::optional<std::string> GetAt(std::int64_t at, const std::string& key) {
    now_ = at;
    auto v = store_.Get(key);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }
};

TEST_F(MemoryKVStoreTest, EntryIsVisibleThroughItsExpirationSecond) {
  struct Case {
    const char* name;
    seconds ttl;
    std::int64_t later;
    bool visible;
  } cases[] = {
      {"600 s, at once", seconds(600), 0, true},
      {"600 s, 600 s later", seconds(600), 600, true},
      {"600 s, 601 s later", seconds(600), 601, false},
      {"600 s, 602 s later", seconds(600), 602, false},
      {"1 s, 1 s later", seconds(1), 1, true},
      {"1 s, 2 s later", seconds(1), 2, false},
      {"0 never expires", seconds(0), 1'000'000'000, true},
      {"negative never expires", seconds(-5), 1'000'000'000, true},
      {"longest ttl saturates", seconds::max(), 1'000'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left the clock moved; the new lifetime has to count from kT.
    now_ = kT;
    ASSERT_TRUE(store_.Set("k", "v", c.ttl).ok());
    EXPECT_EQ(GetAt(kT + c.later, "k").has_value(), c.visible);
  }
  EXPECT_FALSE(GetAt(kT, "missing").has_value());
}

TEST_F(MemoryKVStoreTest, SetReplacesValueAndExpiry) {
  ASSERT_TRUE(store_.Set("k", "first", seconds(10)).ok());
  ASSERT_TRUE(store_.Set("k", "second", seconds(100)).ok());
  EXPECT_EQ(GetAt(kT + 50, "k"), "second");
  // The clock stands at kT + 50 here, so this entry's last second is kT + 55, not the earlier kT +
  // 100.
  ASSERT_TRUE(store_.Set("k", "third", seconds(5)).ok());
  EXPECT_EQ(GetAt(kT + 55, "k"), "third");
  EXPECT_FALSE(GetAt(kT + 56, "k").has_value());
  ASSERT_TRUE(store_.Set("k", "forever", seconds(0)).ok());
  EXPECT_EQ(GetAt(kT + 1'000'000, "k"), "forever");
  EXPECT_EQ(store_.Size(), 1u);
}

TEST_F(MemoryKVStoreTest, SweepRemovesOnlyExpiredEntries) {
  ASSERT_TRUE(store_.Set("forever", "a", seconds(0)).ok());
  ASSERT_TRUE(store_.Set("short", "b", seconds(10)).ok());
  ASSERT_TRUE(store_.Set("long", "c", seconds(100)).ok());

  now_ = kT + 11;
  // Expired but not yet swept: present, yet invisible.
  EXPECT_FALSE(store_.Get("short")->has_value());
  EXPECT_EQ(store_.Size(), 3u);

  // Turned back one second: the sweep judges by the clock of the moment, and the read above
  // removed nothing.
  now_ = kT + 10;
  store_.Sweep();
  EXPECT_EQ(store_.Size(), 3u);  // "short" is still in its last second
  now_ = kT + 11;
  store_.Sweep();
  EXPECT_EQ(store_.Size(), 2u);
  now_ = kT + 1'000'000;
  store_.Sweep();
  EXPECT_EQ(store_.Size(), 1u);
  EXPECT_EQ(GetAt(kT + 1'000'000, "forever"), "a");
}

TEST_F(MemoryKVStoreTest, DeleteAndClear) {
  ASSERT_TRUE(store_.Set("a", "1", seconds(0)).ok());
  ASSERT_TRUE(store_.Set("b", "2", seconds(0)).ok());
  ASSERT_TRUE(store_.Delete("a").ok());
  ASSERT_TRUE(store_.Delete("never there").ok());
  EXPECT_FALSE(GetAt(kT, "a").has_value());
  EXPECT_EQ(GetAt(kT, "b"), "2");
  ASSERT_TRUE(store_.Clear().ok());
  EXPECT_EQ(store_.Size(), 0u);
}

TEST_F(MemoryKVStoreTest, IncrementCountsWithinTheFirstExpiry) {
  EXPECT_EQ(*store_.Increment("n", seconds(10)), 1);
  now_ = kT + 5;
  EXPECT_EQ(*store_.Increment("n", seconds(10)), 2);  // keeps the expiry of kT + 10
  EXPECT_EQ(GetAt(kT + 10, "n"), "2");
  now_ = kT + 11;
  EXPECT_EQ(*store_.Increment("n", seconds(10)), 1);  // expired: starts again
  // Restarted at kT + 11 with 10 seconds, so kT + 21 is its last visible second.
  EXPECT_EQ(GetAt(kT + 21, "n"), "1");
  EXPECT_FALSE(GetAt(kT + 22, "n").has_value());

  ASSERT_TRUE(store_.Set("text", "abc", seconds(0)).ok());
  EXPECT_FALSE(store_.Increment("text", seconds(0)).ok());
  EXPECT_EQ(GetAt(kT, "text"), "abc");
  ASSERT_TRUE(
      store_.Set("max", std::to_string(std::numeric_limits<std::int64_t>::max()), seconds(0)).ok());
  // The largest value cannot be raised by one, so the call has to fail instead of wrapping.
  EXPECT_FALSE(store_.Increment("max", seconds(0)).ok());
}

TEST(MemoryKVStoreSweepTest, BackgroundSweepRunsAtItsInterval) {
  std::atomic<std::int64_t> now{kT};
  MemoryKVStore store([&] { return now.load(); }, std::chrono::milliseconds(5));
  ASSERT_TRUE(store.Set("k", "v", seconds(1)).ok());
  ASSERT_TRUE(store.Set("kept", "v", seconds(0)).ok());
  now = kT + 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Size counts expired entries too, so only the sweep can bring it from 2 to 1. The deadline ends
  // the loop if no sweep comes.
  while (store.Size() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(store.Size(), 1u);
}

}  // namespace
}  // namespace folio::security
