/*
 * Runs the audit trail against a live database, once for each engine the suite is instantiated
 * with. Events go in through RecordAudit and come back through the repository's listing and
 * pruning, with raw SQL counts where the model would hide a difference. The fixture opens a
 * database for each case, so totals such as 2 and 5 count just what that case wrote. The last case
 * shares the fixture but covers the start-up pass that fills in folded user names.
 */
#include "accounts/audit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "accounts/folded_names.hpp"
#include "accounts_test_support.hpp"
#include "persistence/audit_repo.hpp"
#include "persistence/user_repo.hpp"

namespace folio::accounts {
namespace {

using accounts_test::Engine;
using accounts_test::StderrCapture;
using accounts_test::TempDir;
using accounts_test::TestDatabase;
namespace repo = persistence::repo;

class AuditTest : public ::testing::TestWithParam<Engine> {
 protected:
  // A fatal failure in here keeps the test body from running, so the cases use db_ without
  // checking it.
  void SetUp() override {
    auto db = TestDatabase::Open(GetParam(), dir_.path());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = std::move(*db);
  }

  // Declared before db_, so it is destroyed after it and the directory outlives the database
  // opened with its path.
  TempDir dir_;
  std::unique_ptr<TestDatabase> db_;
};

TEST_P(AuditTest, EachEventIsARowAndALogLine) {
  StderrCapture log;
  RecordAudit(audit_kind::kSignInPassword, 7, "198.51.100.7", "curl/8.0");
  // No account is known for a failed sign-in, hence nullopt. The agent is 601 bytes long, which
  // the size check below expects to be cut to 512.
  RecordAudit(audit_kind::kSignInFailedPassword, std::nullopt, "2001:db8::1",
              std::string(600, 'a') + "\n");
  auto events = repo::Audit.ListEvents({});
  ASSERT_TRUE(events) << events.error().Text();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Kind, "sign_in.password");
  EXPECT_EQ((*events)[0].UserID, 7u);
  EXPECT_EQ((*events)[0].ClientAddress, "198.51.100.7");
  EXPECT_EQ((*events)[0].UserAgent, "curl/8.0");
  EXPECT_EQ((*events)[1].UserID, 0u);
  EXPECT_EQ((*events)[1].UserAgent.size(), 512u);  // a client-chosen text is bounded
  // Through the model a missing user reads as 0, so the raw count is what shows that NULL was
  // stored and not a zero id.
  EXPECT_EQ(db_->Count("SELECT count(*) FROM audit_events WHERE user_id IS NULL").value(), 1);
  const std::string text = log.Text();
  EXPECT_NE(text.find("audit kind=sign_in.password user=7 address=198.51.100.7 agent=curl/8.0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("audit kind=sign_in_failed.password user=none"), std::string::npos) << text;
}

TEST_P(AuditTest, ListsByAccountTimeAndCountAndPrunes) {
  // The account is 1 + i % 2, so the five events go to 1, 2, 1, 2, 1: three for account 1 and two
  // for account 2.
  for (int i = 0; i < 5; ++i) RecordAudit(audit_kind::kSignOut, 1 + i % 2, "a", "b");
  struct Case {
    const char* name;
    repo::AuditFilter filter;
    std::size_t want;
  } cases[] = {
      {"all", {}, 5},
      {"one account", {.user_id = 1}, 3},
      {"the last two", {.limit = 2}, 2},
      {"since a minute ago",
       {.since = std::chrono::system_clock::now() - std::chrono::minutes(1)},
       5},
      {"since tomorrow", {.since = std::chrono::system_clock::now() + std::chrono::hours(24)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = repo::Audit.ListEvents(c.filter);
    ASSERT_TRUE(events) << events.error().Text();
    EXPECT_EQ(events->size(), c.want);
  }
  // A limit keeps the newest events but still returns them in ascending order, so the second of
  // the two is also the last of the full list.
  auto last_two = repo::Audit.ListEvents({.limit = 2}).value();
  EXPECT_LT(last_two[0].ID, last_two[1].ID);  // oldest first
  EXPECT_EQ(last_two[1].ID, repo::Audit.ListEvents({}).value().back().ID);

  // Pruning takes what is older than the given time and returns how many rows went. An hour ago is
  // before all five events; one second ahead is past them, so the second call empties the table.
  EXPECT_EQ(
      repo::Audit.PruneEvents(std::chrono::system_clock::now() - std::chrono::hours(1)).value(), 0);
  EXPECT_EQ(
      repo::Audit.PruneEvents(std::chrono::system_clock::now() + std::chrono::seconds(1)).value(),
      5);
  EXPECT_TRUE(repo::Audit.ListEvents({}).value().empty());
}

// Accounts written before names were folded get their folded forms at start-up.
TEST_P(AuditTest, EarlierAccountsGetTheirFoldedNames) {
  ASSERT_TRUE(db_->Count("SELECT count(*) FROM users").ok());
  // The second name is upper-case with a non-ASCII letter, so lowering ASCII alone would not make
  // the look-up below succeed. Rows written straight through the repository have no folded form
  // yet, which the first check confirms for "ada".
  for (const char* name : {"Ada", "B\xc3\x96RGE"}) {
    persistence::model::User u;
    u.Username = name;
    u.Email = std::string(name) + "@Example.ORG";
    ASSERT_TRUE(repo::User.CreateUser(u).ok());
  }
  EXPECT_FALSE(repo::User.CheckUsernameFoldTaken("ada").value());
  ASSERT_TRUE(BackfillFoldedNames().ok());
  // Two accounts give two rows, so the folded name and the folded address of one account do not
  // take a row each.
  EXPECT_EQ(db_->Count("SELECT count(*) FROM user_folds").value(), 2);
  EXPECT_TRUE(repo::User.CheckUsernameFoldTaken("ada").value());
  EXPECT_TRUE(repo::User.CheckUsernameFoldTaken("b\xc3\xb6rge").value());
  EXPECT_TRUE(repo::User.CheckEmailFoldTaken("ada@example.org").value());
}

INSTANTIATE_TEST_SUITE_P(Engines, AuditTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& p) {
                           // The returned text becomes part of the test's name, where the
                           // framework accepts just letters, digits and underscores, and it must
                           // differ between engines.
                           return p.param == Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace folio::accounts
