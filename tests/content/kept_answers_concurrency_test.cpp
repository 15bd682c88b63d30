// Readers of kept answers in parallel with an editor, against the real folio-server on both
// engines: a read that starts after an edit has been answered sees that edit, however the
// fills of the readers and the edit interleave.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "readers_site.hpp"

namespace folio::content_test {
namespace {

namespace json = boost::json;

class KeptAnswersConcurrencyTest : public ::testing::TestWithParam<Engine> {};

// The number in the first "<title>Edit N" of a feed; -1 when there is none.
int FeedEdit(const std::string& body) {
  const std::string mark = "<title>Edit ";
  const std::size_t at = body.find(mark);
  if (at == std::string::npos) return -1;
  return std::atoi(body.c_str() + at + mark.size());
}

TEST_P(KeptAnswersConcurrencyTest, AReadAfterAnEditSeesIt) {
  Site site(GetParam());
  ASSERT_TRUE(site.Up());
  const std::string admin = site.Admin("root");
  const std::uint64_t post = site.CreatePost(
      admin, {{"title", "Edit 0"}, {"slug", "edited"}, {"content", "x"}, {"status", "published"}});
  ASSERT_NE(post, 0u);

  constexpr int kEdits = 12;
  constexpr int kReaders = 4;
  constexpr int kMaxReads = 3000;  // per reader
  std::atomic<int> answered{0};    // the last edit whose answer the editor has had
  std::atomic<bool> editing{true};
  std::atomic<int> stale{0}, failed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      const bool feed = r % 2 == 1;
      for (int i = 0; i < kMaxReads && editing.load(); ++i) {
        const int before = answered.load();
        Reply got = site.Send("GET", feed ? "/feed.xml" : "/api/v1/post/p/edited");
        if (got.status != 200) {
          ++failed;
          continue;
        }
        int seen = -1;
        if (feed) {
          seen = FeedEdit(got.body);
        } else if (got.json.is_object()) {
          seen = static_cast<int>(got.json.at("data").at("version").to_number<std::int64_t>()) - 1;
        }
        if (seen < before) ++stale;
      }
    });
  }
  for (int edit = 1; edit <= kEdits; ++edit) {
    const std::string body = json::serialize(
        json::object{{"id", post}, {"version", edit}, {"title", "Edit " + std::to_string(edit)}});
    Reply r = site.Send("PUT", "/api/v1/post/p", body, admin);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) break;
    answered.store(edit);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  editing.store(false);
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, KeptAnswersConcurrencyTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& param_info) { return EngineName(param_info.param); });

}  // namespace
}  // namespace folio::content_test
