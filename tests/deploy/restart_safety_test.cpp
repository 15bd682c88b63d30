// kill -9 of folio-server in the middle of a burst of registrations: every registration that was
// answered 200 has its account, every account that exists is whole and can sign in, and the
// SQLite file is intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts_test_support.hpp"
#include "deploy_support.hpp"
#include "persistence/user_repo.hpp"

namespace folio::deploy_test {
namespace {

constexpr char kPassword[] = "survives a kill";
// Used for both the registering and the signing-in threads; the latter also take it as their
// stride through the names.
constexpr int kThreads = 8;
// The kill waits for this many answers, so it lands while the burst is under way and there are
// accounts to check.
constexpr std::size_t kAnsweredBeforeKill = 16;

struct Registered {
  std::string username;
  std::int64_t id;
};

// Gives the first row of the check, "ok" for an intact file. "cannot open" also remains when the
// statement cannot be prepared or yields no row.
std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new, empty database that
  // would pass. Write access lets SQLite recover what the killed process left unfinished.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    // The statement has to be finalized before the close, which would otherwise refuse with
    // SQLITE_BUSY. Both calls accept a null pointer.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

// The user names of every account row, read through the test's own database handle.
std::vector<std::string> AccountNames() {
  std::vector<std::string> names;
  auto db = persistence::RequireDB();
  EXPECT_TRUE(db.ok());
  if (!db) return names;
  auto rows = (*db)->Run(
      "SELECT username FROM users", {},
      [&](const persistence::RowReader& row) -> Result<void> {
        auto name = row.Text(0);
        if (!name) return name.error();
        names.emplace_back(*name);
        return Ok();
      },
      std::source_location::current());
  EXPECT_TRUE(rows.ok()) << rows.error().Text();
  return names;
}

// Registers accounts from several threads, kills the server once enough are answered, then
// compares three records: names attempted, registrations answered and rows stored. Answered names
// must be among the rows, and rows among the attempted names. Being void, it can use ASSERT
// macros, which return from it early.
void BurstThenKill(accounts_test::Engine engine) {
  accounts_test::TempDir dir;
  auto db = accounts_test::TestDatabase::Open(engine, dir.path());
  ASSERT_TRUE(db.ok()) << db.error().Text();
  EnvList env = (*db)->Settings();
  // The registrations below carry no verification code.
  env.emplace_back("ENABLE_EMAIL_VERIFICATION", "false");

  auto instance = Instance::Start(env);
  ASSERT_TRUE(instance.ok()) << instance.error().Text();

  std::mutex mutex;
  std::condition_variable answered_cv;
  std::vector<Registered> answered;
  std::set<std::string> attempted;
  std::atomic<bool> killed = false;
  {
    // The jthreads join when this block ends, so the code after it reads answered and attempted
    // without the mutex.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; !killed; ++i) {
          const std::string name = "burst" + std::to_string(t) + "x" + std::to_string(i);
          {
            std::lock_guard lock(mutex);
            // Recorded before the request is sent: the kill may strike after the row is stored but
            // before the answer arrives, and such a row must still be found here.
            attempted.insert(name);
          }
          auto r = testing::Fetch(
              (*instance)->port(),
              accounts_test::JsonRequest("POST", "/api/v1/user/register",
                                         R"({"username":")" + name + R"(","nickname":"B",)" +
                                             R"("password":")" + kPassword + R"(","email":")" +
                                             name + R"(@example.com"})"));
          if (!r) return;  // the server is gone
          if (r->status != 200) continue;
          const std::int64_t id = BodyJson(*r).at("data").at("user").at("id").as_int64();
          std::lock_guard lock(mutex);
          answered.push_back({name, id});
          answered_cv.notify_all();
        }
      });
    }
    std::unique_lock lock(mutex);
    // Waiting releases the mutex, which the threads need to record their answers. The time limit
    // keeps a server that answers too few from hanging the test.
    const bool enough = answered_cv.wait_for(
        lock, std::chrono::seconds(60), [&] { return answered.size() >= kAnsweredBeforeKill; });
    // Released before the signal so that the threads keep registering and the kill meets live
    // requests.
    lock.unlock();
    EXPECT_TRUE(enough) << "only " << answered.size() << " registrations answered";
    (*instance)->process().Signal(SIGKILL);
    // Set after the signal, so that no thread stops early and thins out the burst.
    killed = true;
  }
  auto ended = (*instance)->process().Wait();
  ASSERT_TRUE(ended.has_value());
  // The process must have died from this signal, not ended by itself earlier.
  EXPECT_EQ(ended->signal, SIGKILL);

  if (engine == accounts_test::Engine::kSqlite) {
    const std::string path = dir.path() + "/accounts.db";
    EXPECT_EQ(IntegrityCheck(path), "ok");
  }

  // Every answered registration has its row, under the id it was answered with.
  for (const Registered& r : answered) {
    SCOPED_TRACE(r.username);
    auto user = persistence::repo::User.GetUserByUsernameOrEmail(r.username);
    ASSERT_TRUE(user.ok()) << user.error().Text();
    EXPECT_EQ(static_cast<std::int64_t>(user->ID), r.id);
  }
  auto sessions = (*db)->Count("SELECT count(*) FROM sessions");
  ASSERT_TRUE(sessions.ok());
  // At least, not exactly: a registration cut off before its answer may have left a session as
  // well.
  EXPECT_GE(*sessions, static_cast<std::int64_t>(answered.size()));

  // Every row that exists, answered or caught by the kill, is a whole account: a fresh instance
  // on the same database signs each one in.
  const std::vector<std::string> names = AccountNames();
  EXPECT_GE(names.size(), answered.size());
  auto restarted = Instance::Start(env);
  ASSERT_TRUE(restarted.ok()) << restarted.error().Text();
  // Sized before the threads start, since each writes only its own elements and needs no lock:
  // thread 1 takes 1, 9, 17 and so on. The expectations wait until all have joined.
  std::vector<int> statuses(names.size());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = static_cast<std::size_t>(t); i < names.size(); i += kThreads) {
          statuses[i] =
              (*restarted)
                  ->PostJson("/api/v1/user/login", R"({"username":")" + names[i] +
                                                       R"(","password":")" + kPassword + R"("})")
                  .status;
        }
      });
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // No row may carry a name that was never sent.
    EXPECT_TRUE(attempted.contains(names[i]));
    EXPECT_EQ(statuses[i], 200);
  }
}

TEST(RestartSafetyTest, KillDuringRegistrationsOnSqlite) {
  BurstThenKill(accounts_test::Engine::kSqlite);
}

TEST(RestartSafetyTest, KillDuringRegistrationsOnPostgres) {
  BurstThenKill(accounts_test::Engine::kPostgres);
}

}  // namespace
}  // namespace folio::deploy_test
