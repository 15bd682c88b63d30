/*
 * Runs 16 threads against one Redis store limited to 4 connections, so callers have to share them
 * and no call may fail for lack of a free one. Each thread keeps the counter values it was given,
 * and together these show whether an increment was lost or answered twice.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>
#include <vector>

#include "security/redis_kv_store.hpp"
#include "support/redis_server_process.hpp"

namespace folio::security {
namespace {

using std::chrono::seconds;

TEST(RedisKVStoreConcurrencyTest, ManyThreadsShareABoundedPool) {
  auto redis = test_support::RedisServerProcess::Start({});
  ASSERT_TRUE(redis.ok()) << redis.error().Text();
  RedisStoreOptions options;
  options.endpoint.host = "127.0.0.1";
  options.endpoint.port = (*redis)->port();
  options.max_connections = 4;
  auto store = RedisKVStore::Create(options);
  ASSERT_TRUE(store.ok()) << store.error().Text();

  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  // One inner vector per thread, with the outer one sized before the start, so threads append
  // without a lock.
  std::vector<std::vector<std::int64_t>> counts(kThreads);
  std::barrier start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
          auto n = (*store)->Increment("checks", seconds(600));
          ASSERT_TRUE(n.ok()) << n.error().Text();
          counts[t].push_back(*n);
          std::string key = "k";
          key += std::to_string(t);
          ASSERT_TRUE((*store)->Set(key, std::to_string(i), seconds(60)).ok());
          EXPECT_EQ((*store)->Get(key).value(), std::to_string(i));
        }
      });
    }
  }
  // Every increment was counted once: the answers are exactly 1..N.
  std::vector<std::int64_t> all;
  // 16 * 40 = 640 answers; the threads' values interleave, so they are sorted before the
  // comparison.
  for (const auto& c : counts) all.insert(all.end(), c.begin(), c.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t{kThreads * kRounds});
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<std::int64_t>(i + 1));
  // Connections stay open for reuse after the threads end, so at least one is left.
  EXPECT_LE((*store)->OpenConnections(), 4u);
  EXPECT_GE((*store)->OpenConnections(), 1u);
}

}  // namespace
}  // namespace folio::security
