/*
 * Calls the shared store, the in-memory store and the token helpers from many threads at once.
 * Each threaded case starts its workers inside an inner block, whose end destroys the jthread
 * vector and so joins them; the checks after the block then read finished results without a lock.
 * The KV cases depend on call order, because the first GetInstance settles which store the process
 * uses and later installs are refused.
 */
#include "security/kv_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "security/jwt.hpp"
#include "security/memory_kv_store.hpp"
#include "security/random_strings.hpp"

namespace folio::security {
namespace {

using std::chrono::seconds;

// CTest runs every case in a process of its own, so each case here makes the first calls.
TEST(KvInstanceTest, ConcurrentFirstCallsShareOneStore) {
  constexpr int kThreads = 16;
  std::vector<KVStore*> seen(kThreads, nullptr);
  std::barrier start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread writes its own element of a vector that already has its full size, so no
        // lock is needed.
        seen[i] = &KV.GetInstance();
      });
    }
  }
  for (KVStore* s : seen) EXPECT_EQ(s, seen[0]);
  ASSERT_TRUE(KV.GetInstance().Set("k", "v", seconds(300)).ok());
  EXPECT_EQ(*seen[3]->Get("k"), "v");
  EXPECT_FALSE(KV.Install(std::make_unique<MemoryKVStore>()).ok());
}

TEST(KvInstanceTest, InstallOnlyBeforeFirstUse) {
  auto own = std::make_unique<MemoryKVStore>();
  KVStore* const installed = own.get();
  const bool first = KV.Install(std::move(own)).ok();
  // When this case shares a process with another one, a store may already be in use.
  EXPECT_EQ(&KV.GetInstance() == installed, first);
  EXPECT_FALSE(KV.Install(std::make_unique<MemoryKVStore>()).ok());
  EXPECT_FALSE(KV.Install(nullptr).ok());
}

TEST(MemoryKVStoreConcurrencyTest, ReadersWritersAndSweepTogether) {
  std::atomic<std::int64_t> now{1'700'000'000};
  MemoryKVStore store([&] { return now.load(); }, std::chrono::milliseconds(1));
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string own = "key" + std::to_string(t);
        for (int i = 0; i < kRounds; ++i) {
          EXPECT_TRUE(store.Set(own, std::to_string(i), seconds(i % 3)).ok());
          auto v = store.Get(own);
          ASSERT_TRUE(v.ok());
          // An entry set for 1 or 2 seconds may already be gone, because other threads move the
          // clock. A value that is there must be this round's, since no other thread writes this
          // key.
          if (v->has_value()) {
            EXPECT_EQ(**v, std::to_string(i));
          }
          EXPECT_TRUE(store.Increment("shared", seconds(0)).ok());
          // 20 steps per thread, 160 seconds in all, so entries expire during the run.
          if (i % 100 == 0) now.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(*store.Get("shared"), std::to_string(kThreads * kRounds));
}

TEST(StatelessPrimitivesConcurrencyTest, TokensAndStringsFromManyThreads) {
  ::setenv("JWT_SECRET", "concurrency-secret", 1);
  constexpr int kThreads = 8;
  {
    // JWT_SECRET is set before the threads start and removed after they have joined, since
    // changing the environment while other threads may read it is a data race.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) {
          auto key = Strings.GenerateRandomString(64);
          ASSERT_TRUE(key.ok());
          auto token = Jwt.NewClaims(t, *key, true, std::chrono::hours(1)).ToString();
          ASSERT_TRUE(token.ok());
          auto claims = Jwt.ParseJsonWebTokenWithoutState(*token);
          ASSERT_TRUE(claims.ok());
          EXPECT_EQ(claims->SessionKey, *key);
        }
      });
    }
  }
  ::unsetenv("JWT_SECRET");
}

}  // namespace
}  // namespace folio::security
