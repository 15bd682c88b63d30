// Parallel comment writes by one account against the real folio-server: the rate limit holds
// however the requests interleave, on both engines.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "readers_site.hpp"

namespace folio::content_test {
namespace {

// The engine is the test parameter, since each database has its own way of ordering parallel
// writes.
class CommentsConcurrencyTest : public ::testing::TestWithParam<Engine> {};

TEST_P(CommentsConcurrencyTest, ParallelWritesNeverPassTheLimit) {
  Site site(GetParam(), {{"COMMENT_LIMIT_PER_MINUTE", "5"}});
  ASSERT_TRUE(site.Up());
  const std::string admin = site.Admin("root");
  const std::string ada = site.User("ada");
  const std::uint64_t post =
      site.CreatePost(admin, {{"title", "Busy"}, {"content", "x"}, {"status", "published"}});
  ASSERT_NE(post, 0u);
  const std::string body = boost::json::serialize(
      boost::json::object{{"target_type", "post"}, {"target_id", post}, {"content", "me too"}});

  constexpr int kWriters = 24;
  // Every answer lands in one of three counters, so a server error or a dropped request shows up
  // in other instead of passing as a refusal.
  std::atomic<int> created{0}, limited{0}, other{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] {
      const int status = site.Send("POST", "/api/v1/comment/c", body, ada).status;
      (status == 201 ? created : status == 429 ? limited : other)++;
    });
  }
  // All writers must finish before the counters are read and before the site they use by reference
  // goes away.
  for (auto& t : writers) t.join();
  EXPECT_EQ(created.load(), 5);
  // With a limit of 5, 24 writers leave 19 refusals.
  EXPECT_EQ(limited.load(), kWriters - 5);
  EXPECT_EQ(other.load(), 0);
  // The row count is checked apart from the answers: it would expose a refused request that still
  // stored its comment.
  EXPECT_EQ(site.Count("SELECT count(*) FROM comments"), 5);
}

INSTANTIATE_TEST_SUITE_P(Engines, CommentsConcurrencyTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& param_info) { return EngineName(param_info.param); });

}  // namespace
}  // namespace folio::content_test
