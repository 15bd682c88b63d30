/*
 * Exercises the user and session repositories against a database, with the whole suite run once on
 * SQLite and once on PostgreSQL. Tests call repo::User and repo::Session, while the fixture
 * supplies db() for raw SQL, now_ as a clock that tests can set, and log_ for the captured
 * statement log. A typical test creates rows through a repository and reads them back through
 * another call; it turns to raw SQL for states the repositories hide, such as soft-deleted rows.
 * Expected failures are told apart by kind: record not found, unique violation or engine error.
 */
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "persistence/errors.hpp"
#include "persistence/session_repo.hpp"
#include "persistence/user_repo.hpp"

namespace folio::persistence {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::Engine;
using testing::EngineFixture;

model::User MakeUser(std::string name) {
  model::User u;
  u.Username = name;
  u.Email = name + "@example.com";
  u.Nickname = "Nick " + name;
  u.Password = "$2a$10$hash";
  return u;
}

class RepoTest : public EngineFixture {
 protected:
  // Returns the user as CreateUser left it, so callers have the written-back ID at hand. The check
  // is EXPECT_TRUE because a fatal gtest assertion can't be used in a function that returns a
  // value; after a failed insert the test therefore goes on with an unsaved user.
  model::User Created(std::string name) {
    model::User u = MakeUser(std::move(name));
    auto r = repo::User.CreateUser(u);
    EXPECT_TRUE(r) << r.error().Text();
    return u;
  }
  // Runs one statement and ignores its rows. A failed ASSERT_TRUE leaves this helper but not the
  // calling test, which carries on with the failure recorded.
  void Exec(std::string_view sql, std::span<const Value> params) {
    auto r = db().Run(
        sql, params, [](const RowReader&) { return Ok(); }, std::source_location::current());
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Sets deleted_at directly and touches nothing else, so tests can rely on the other columns
  // being as they were. The parameters bind by position: the time first, then the id.
  void SoftDeleteUser(std::uint64_t id) {
    const Value p[] = {Value(db().Now()), Value(id)};
    Exec("UPDATE users SET deleted_at = ? WHERE id = ?", p);
  }
};

TEST_P(RepoTest, CreateUserWritesBackAndReadsBackTheSame) {
  // The fraction is 123.456 ms, a whole number of microseconds. PostgreSQL timestamps hold no
  // finer unit, so a value with stray nanoseconds would not compare equal after the round trip.
  now_ = TimePoint{std::chrono::sys_days{std::chrono::July / 22 / 2025}} + hours{4} +
         std::chrono::nanoseconds{123456000};
  model::User u = MakeUser("alice");
  ASSERT_TRUE(repo::User.CreateUser(u));
  EXPECT_GT(u.ID, 0u);
  // MakeUser leaves the role empty, so this value is the default, written back into the argument
  // by CreateUser.
  EXPECT_EQ(u.Role, "user");
  EXPECT_EQ(u.CreatedAt, *now_);
  EXPECT_EQ(u.UpdatedAt, *now_);
  EXPECT_FALSE(u.DeletedAt);

  auto got = repo::User.GetUserByID(u.ID);
  ASSERT_TRUE(got) << got.error().Text();
  // Comparing whole records also proves that what CreateUser wrote back, times included, equals
  // what was stored.
  EXPECT_EQ(*got, u);

  model::User admin = MakeUser("root");
  admin.Role = "admin";
  ASSERT_TRUE(repo::User.CreateUser(admin));
  EXPECT_EQ(admin.Role, "admin");
  EXPECT_GT(admin.ID, u.ID);

  model::User empty;  // every text empty: stored unchanged, role defaulted
  ASSERT_TRUE(repo::User.CreateUser(empty));
  auto e = repo::User.GetUserByID(empty.ID);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Username, "");
  EXPECT_EQ(e->Role, "user");
}

TEST_P(RepoTest, SingleRowLookups) {
  const model::User a = Created("alice");
  const model::User b = Created("bob");
  // A user name equal to another account's e-mail address: the older account wins.
  model::User tricky = MakeUser("carol");
  // The reverse overlap: carol's e-mail is alice's user name, so a lookup of "alice" matches two
  // rows and must return the older one.
  tricky.Email = "alice";
  ASSERT_TRUE(repo::User.CreateUser(tricky));
  model::User tricky2 = MakeUser("dave");
  tricky2.Username = "bob@example.com";
  ASSERT_TRUE(repo::User.CreateUser(tricky2));

  // The lookups run while the array is being built, before the loop checks them. An empty want_id
  // means that RecordNotFound is expected. The id ~0 is 18446744073709551615, too large for a
  // signed 64-bit column, and has to end as not found instead of as a conversion or engine error.
  struct Case {
    const char* name;
    Result<model::User> got;
    std::optional<std::uint64_t> want_id;
  } cases[] = {
      {"by id", repo::User.GetUserByID(b.ID), b.ID},
      {"id 0", repo::User.GetUserByID(0), std::nullopt},
      {"id beyond the signed range", repo::User.GetUserByID(~std::uint64_t{0}), std::nullopt},
      {"by email", repo::User.GetUserByEmail("bob@example.com"), b.ID},
      {"email is case-sensitive", repo::User.GetUserByEmail("BOB@example.com"), std::nullopt},
      {"email with blank", repo::User.GetUserByEmail(" bob@example.com"), std::nullopt},
      {"by username", repo::User.GetUserByUsernameOrEmail("bob"), b.ID},
      {"by email in the same call", repo::User.GetUserByUsernameOrEmail("dave@example.com"),
       tricky2.ID},
      {"name of one, email of an older", repo::User.GetUserByUsernameOrEmail("alice"), a.ID},
      {"email of one, name of a newer", repo::User.GetUserByUsernameOrEmail("bob@example.com"),
       b.ID},
      {"no match", repo::User.GetUserByUsernameOrEmail("nobody"), std::nullopt},
      {"injection is a plain value", repo::User.GetUserByUsernameOrEmail("' OR '1'='1"),
       std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want_id) {
      // Fatal, since the next line reads the user out of the result and an error holds none.
      ASSERT_TRUE(c.got) << c.got.error().Text();
      EXPECT_EQ(c.got->ID, *c.want_id);
    } else {
      ASSERT_FALSE(c.got);
      EXPECT_TRUE(c.got.error().Is(RecordNotFound())) << c.got.error().Text();
    }
  }
}

// Lookups and existence checks skip soft-deleted rows, but the unique indexes still cover them. A
// name that CheckUsernameExists reports as free can therefore be refused by CreateUser, and
// callers have to handle the unique violation as well.
TEST_P(RepoTest, SoftDeletedRowsAreInvisibleButKeepTheirUniqueValues) {
  const model::User gone = Created("ghost");
  SoftDeleteUser(gone.ID);
  EXPECT_TRUE(repo::User.GetUserByID(gone.ID).error().Is(RecordNotFound()));
  EXPECT_TRUE(repo::User.GetUserByEmail("ghost@example.com").error().Is(RecordNotFound()));
  EXPECT_TRUE(repo::User.GetUserByUsernameOrEmail("ghost").error().Is(RecordNotFound()));
  EXPECT_FALSE(*repo::User.CheckUsernameExists("ghost"));
  EXPECT_FALSE(*repo::User.CheckEmailExists("ghost@example.com"));

  model::User again = MakeUser("ghost");
  auto r = repo::User.CreateUser(again);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsUniqueViolation(r.error())) << r.error().Text();
  EXPECT_EQ(again.ID, 0u) << "nothing written back";

  // The update reports success although it changes no row, so the result alone proves nothing and
  // the stored nickname has to be read.
  model::User update;
  update.ID = gone.ID;
  update.Nickname = "revived";
  ASSERT_TRUE(repo::User.UpdateUser(update));
  // Raw SQL without a deleted_at condition, because the repository can't show this row. It is the
  // table's single row, as the second "ghost" was refused.
  auto nick = testing::Column(db(), "SELECT nickname FROM users");
  ASSERT_TRUE(nick);
  EXPECT_EQ(*nick, std::vector<std::string>{"Nick ghost"}) << "updates skip soft-deleted rows";
}

TEST_P(RepoTest, ExistenceChecks) {
  // The capital letter matters: names and e-mail addresses are compared exactly on both engines,
  // so the lower-case spellings below count as free.
  Created("Alice");
  struct Case {
    const char* name;
    Result<bool> got;
    bool want;
  } cases[] = {
      {"name taken", repo::User.CheckUsernameExists("Alice"), true},
      {"name differs in case", repo::User.CheckUsernameExists("alice"), false},
      {"name free", repo::User.CheckUsernameExists("bob"), false},
      {"email taken", repo::User.CheckEmailExists("Alice@example.com"), true},
      {"email free", repo::User.CheckEmailExists("alice@example.com"), false},
      {"empty name", repo::User.CheckUsernameExists(""), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got) << c.got.error().Text();
    EXPECT_EQ(*c.got, c.want);
  }
}

// An empty member means "leave the column as it is". It follows that UpdateUser can't be used to
// clear a text.
TEST_P(RepoTest, UpdateUserWritesOnlyNonEmptyMembers) {
  now_ = TimePoint{seconds{1'750'000'000}};
  model::User u = Created("alice");
  // Moves the clock on, from 1,750,000,000 to 1,750,003,600 seconds, so that a fresh UpdatedAt can
  // be told from the creation time.
  now_ = *now_ + hours{1};

  model::User change;
  change.ID = u.ID;
  change.Nickname = "Ally";
  change.Gender = "f";
  ASSERT_TRUE(repo::User.UpdateUser(change));
  // The new time is written back into the argument, even though the caller left the member unset.
  EXPECT_EQ(change.UpdatedAt, *now_);

  auto got = repo::User.GetUserByID(u.ID);
  ASSERT_TRUE(got);
  // Starting from the created record makes the comparison cover the columns that must not change,
  // such as the password, the e-mail address and CreatedAt.
  model::User want = u;
  want.Nickname = "Ally";
  want.Gender = "f";
  want.UpdatedAt = *now_;
  EXPECT_EQ(*got, want);

  model::User missing;
  missing.ID = u.ID + 100;
  missing.Nickname = "nobody";
  ASSERT_TRUE(repo::User.UpdateUser(missing)) << "no row is not an error";
  // Reading alice again shows that the update for an absent id did not land on another row.
  EXPECT_EQ(*repo::User.GetUserByID(u.ID), want);

  model::User taken;
  // An update that finds no row is accepted, but one that would give bob the name "alice" breaks
  // the unique index and must surface as an error.
  taken.ID = Created("bob").ID;
  taken.Username = "alice";
  auto dup = repo::User.UpdateUser(taken);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
}

TEST_P(RepoTest, OidcConfigs) {
  model::OidcConfig a;
  a.Name = "alpha";
  a.ClientSecret = "s3cret";
  ASSERT_TRUE(repo::User.CreateOidcConfig(a));
  EXPECT_TRUE(a.Enabled);
  model::OidcConfig b;
  b.Name = "beta";
  // An explicit false has to survive the insert; the column's default is true, so leaving the
  // value out would enable the configuration.
  b.Enabled = false;
  ASSERT_TRUE(repo::User.CreateOidcConfig(b));
  // Written from outside without the enabled column: the column default applies.
  const Value p[] = {Value(std::string("gamma"))};
  Exec("INSERT INTO oidc_configs (name) VALUES (?)", p);

  // Sorts the names so that the checks don't depend on row order. It reads the result without
  // testing it, so callers assert success first.
  auto names = [](const Result<std::vector<model::OidcConfig>>& r) {
    std::vector<std::string> out;
    for (const auto& c : *r) out.push_back(c.Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The argument is an "enabled only" switch: false returns the disabled "beta" as well, true
  // leaves it out.
  auto all = repo::User.ListOidcConfigs(false);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(names(all), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  auto enabled = repo::User.ListOidcConfigs(true);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(names(enabled), (std::vector<std::string>{"alpha", "gamma"}));

  auto got = repo::User.GetOidcConfigByName("alpha");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a);
  EXPECT_TRUE(repo::User.GetOidcConfigByName("Alpha").error().Is(RecordNotFound()));

  ASSERT_TRUE(repo::User.SoftDeleteOidcConfig("alpha"));
  ASSERT_TRUE(repo::User.SoftDeleteOidcConfig("gamma"));
  // Deleting a configuration twice is RecordNotFound, unlike ending a session twice, which
  // succeeds.
  EXPECT_TRUE(repo::User.SoftDeleteOidcConfig("alpha").error().Is(RecordNotFound()));
  EXPECT_TRUE(repo::User.GetOidcConfigByName("alpha").error().Is(RecordNotFound()));
  // With alpha and gamma deleted, only the disabled beta remains, so the filter leaves nothing.
  auto none = repo::User.ListOidcConfigs(true);
  ASSERT_TRUE(none) << "an empty list, not an error";
  EXPECT_TRUE(none->empty());

  // The record is loaded, changed and saved as a whole. The final comparison is with the object
  // passed to SaveOidcConfig, so that object must match the stored row after the call.
  model::OidcConfig whole = *repo::User.GetOidcConfigByName("beta");
  whole.DisplayName = "Beta";
  whole.Enabled = true;
  ASSERT_TRUE(repo::User.SaveOidcConfig(whole));
  EXPECT_EQ(*repo::User.GetOidcConfigByName("beta"), whole);
}

// CreateOrUpdateUserOpenID picks its action by ID. Zero inserts a row and writes the new id back,
// the id of a present row overwrites that row, and an id without a row inserts under exactly that
// id.
TEST_P(RepoTest, AccountLinks) {
  const model::User u = Created("alice");
  model::UserOpenID link;
  link.UserID = u.ID;
  link.Issuer = "https://idp.example";
  link.Sub = "sub-1";
  ASSERT_TRUE(repo::User.CreateOrUpdateUserOpenID(link));
  EXPECT_GT(link.ID, 0u);

  auto got = repo::User.GetUserOpenIDByIssuerAndSub("https://idp.example", "sub-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, link);
  EXPECT_TRUE(repo::User.GetUserOpenIDByIssuerAndSub("https://idp.example", "sub-2")
                  .error()
                  .Is(RecordNotFound()));
  EXPECT_TRUE(repo::User.GetUserOpenIDByIssuerAndSub("https://other", "sub-1")
                  .error()
                  .Is(RecordNotFound()));

  // Issuer and subject both differ from the first link, so the repeated UserID alone causes the
  // violation: an account can hold one link.
  model::UserOpenID second;
  second.UserID = u.ID;
  second.Issuer = "https://other";
  second.Sub = "sub-9";
  auto dup = repo::User.CreateOrUpdateUserOpenID(second);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error())) << dup.error().Text();

  // With an id: written whole over the row.
  model::UserOpenID over = link;
  over.Sub = "sub-renamed";
  ASSERT_TRUE(repo::User.CreateOrUpdateUserOpenID(over));
  EXPECT_EQ(over.ID, link.ID);
  EXPECT_EQ(over.CreatedAt, link.CreatedAt);
  EXPECT_EQ(repo::User.GetUserOpenIDByIssuerAndSub("https://idp.example", "sub-renamed")->ID,
            link.ID);

  // With an id that no row has: inserted with it, and later inserts do not collide with it.
  model::UserOpenID placed;
  placed.ID = link.ID + 10;
  // A new user is needed because alice already has her one link.
  placed.UserID = Created("bob").ID;
  placed.Issuer = "https://idp.example";
  placed.Sub = "placed";
  ASSERT_TRUE(repo::User.CreateOrUpdateUserOpenID(placed));
  EXPECT_EQ(placed.ID, link.ID + 10);
  EXPECT_NE(placed.CreatedAt, TimePoint{});
  // Twelve inserts are enough to pass link.ID + 10. If the id counter had not moved beyond the
  // placed row, one of them would be handed that id and fail. Each round creates its own user to
  // respect the limit of one link per account.
  for (int i = 0; i < 12; ++i) {
    model::UserOpenID next;
    next.UserID = Created("user" + std::to_string(i)).ID;
    next.Issuer = "https://idp.example";
    next.Sub = "n" + std::to_string(i);
    auto r = repo::User.CreateOrUpdateUserOpenID(next);
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
  }
}

TEST_P(RepoTest, Sessions) {
  const std::string key(64, 'k');
  ASSERT_TRUE(repo::Session.SaveSession(key));
  // The 63-character prefix shows that the whole key has to match. An unknown or empty key is a
  // successful result holding false, not RecordNotFound.
  struct Case {
    const char* name;
    std::string key;
    bool want;
  } cases[] = {
      {"saved", key, true},
      {"other", std::string(64, 'j'), false},
      {"prefix", key.substr(0, 63), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = repo::Session.IsSessionValid(c.key);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, c.want);
  }
  // The key is unique, so saving it again is refused and does not pass as a renewal.
  auto dup = repo::Session.SaveSession(key);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));

  ASSERT_TRUE(repo::Session.SoftDeleteSession(key));
  EXPECT_FALSE(*repo::Session.IsSessionValid(key));
  ASSERT_TRUE(repo::Session.SoftDeleteSession(key)) << "ending an ended session is no error";
}

TEST_P(RepoTest, AnAccountsSessions) {
  const model::User ada = Created("ada");
  const model::User bob = Created("bob");
  // Returns the session with the id that CreateSession wrote back, which EndSessionByID needs
  // later. As in Created, a lambda that returns a value can't use a fatal assertion.
  const auto session = [](const std::string& key, std::uint64_t user) {
    model::Session s;
    s.SessionKey = key;
    s.UserID = user;
    s.UserAgent = "agent of " + key;
    s.ClientAddress = "192.0.2.1";
    EXPECT_TRUE(repo::Session.CreateSession(s));
    return s;
  };
  const model::Session a1 = session("a1", ada.ID);
  const model::Session a2 = session("a2", ada.ID);
  const model::Session a3 = session("a3", ada.ID);
  const model::Session b1 = session("b1", bob.ID);

  auto listed = repo::Session.ListSessions(ada.ID);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 3u);
  // Relies on the list starting with the session created first.
  EXPECT_EQ((*listed)[0].SessionKey, "a1");
  EXPECT_EQ((*listed)[0].UserAgent, "agent of a1");
  EXPECT_EQ((*listed)[0].ClientAddress, "192.0.2.1");
  // A new session has no last-use time until TouchSession sets one.
  EXPECT_FALSE((*listed)[0].LastUsedAt.has_value());

  const TimePoint used{seconds{1'760'000'000}};
  ASSERT_TRUE(repo::Session.TouchSession("a1", used));
  EXPECT_EQ(repo::Session.GetLiveSession("a1", ada.ID)->LastUsedAt, used);
  // The key alone is not enough: under another account's id the same session is not found.
  EXPECT_TRUE(repo::Session.GetLiveSession("a1", bob.ID).error().Is(RecordNotFound()));

  // One by id, only the account's own.
  EXPECT_TRUE(repo::Session.EndSessionByID(bob.ID, a2.ID).error().Is(RecordNotFound()));
  // Ending by id returns the session's key, so a caller that knows just the id learns which key
  // has ended.
  EXPECT_EQ(repo::Session.EndSessionByID(ada.ID, a2.ID).value(), "a2");
  EXPECT_TRUE(repo::Session.EndSessionByID(ada.ID, a2.ID).error().Is(RecordNotFound()));
  // All but one, and then all.
  EXPECT_EQ(repo::Session.EndSessionsOfUser(ada.ID, "a1").value(), std::vector<std::string>{"a3"});
  // The second argument is the key to spare, and the empty string spares none. The first call kept
  // a1 and returned a3 alone, because a2 had ended before; this call then ends a1.
  EXPECT_EQ(repo::Session.EndSessionsOfUser(ada.ID, "").value(), std::vector<std::string>{"a1"});
  EXPECT_TRUE(repo::Session.ListSessions(ada.ID)->empty());
  EXPECT_EQ(repo::Session.ListSessions(bob.ID)->size(), 1u);
  EXPECT_EQ(b1.UserID, bob.ID);
}

// Deleting through the repository goes further than the fixture's raw update: the provider link
// stops being found too. Afterwards a second deletion and SetPassword both report RecordNotFound,
// whereas UpdateUser accepts an id without a live row.
TEST_P(RepoTest, DeletingAnAccountRemovesItsProviderLinks) {
  model::User ada = Created("ada");
  model::UserOpenID link;
  link.UserID = ada.ID;
  link.Issuer = "https://idp.example";
  link.Sub = "ada-sub";
  ASSERT_TRUE(repo::User.CreateOrUpdateUserOpenID(link));
  ASSERT_TRUE(repo::User.SetPassword(ada.ID, "$2a$10$new"));
  EXPECT_EQ(repo::User.GetUserByID(ada.ID)->Password, "$2a$10$new");

  ASSERT_TRUE(repo::User.SoftDeleteUser(ada.ID));
  EXPECT_TRUE(repo::User.GetUserByID(ada.ID).error().Is(RecordNotFound()));
  EXPECT_TRUE(
      repo::User.GetUserOpenIDByIssuerAndSub(link.Issuer, link.Sub).error().Is(RecordNotFound()));
  EXPECT_TRUE(repo::User.SoftDeleteUser(ada.ID).error().Is(RecordNotFound()));
  EXPECT_TRUE(repo::User.SetPassword(ada.ID, "x").error().Is(RecordNotFound()));
  EXPECT_FALSE(*repo::User.CheckUsernameExists("ada"));
}

TEST_P(RepoTest, PruneSessionsByCreationTime) {
  const TimePoint t0{seconds{1'750'000'000}};
  for (int i = 0; i < 5; ++i) {
    // The creation time comes from this clock, so it has to be set before each save; the keys end
    // up one hour apart.
    now_ = t0 + hours{i};
    ASSERT_TRUE(repo::Session.SaveSession("key-" + std::to_string(i)));
  }
  ASSERT_TRUE(repo::Session.SoftDeleteSession("key-0"));
  // The limit itself is excluded: key-2 was created exactly at t0 + 2 h and stays, while key-0 and
  // key-1 are older and go. Sessions that have already ended are counted too.
  auto n = repo::Session.PruneSessions(t0 + hours{2});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2) << "key-0 (ended) and key-1";
  // This query has no deleted_at condition, so it shows that the pruned rows are really gone and
  // not just marked.
  auto left = testing::Column(db(), "SELECT session_key FROM sessions ORDER BY id");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<std::string>{"key-2", "key-3", "key-4"}));
}

// A broken database must not look like an absent record. Otherwise CheckEmailExists could answer
// "free" when it was unable to look.
TEST_P(RepoTest, MissingTableIsTheEnginesErrorNotNotFound) {
  // PostgreSQL refuses to drop a table that foreign keys refer to unless CASCADE is given; SQLite
  // has no such clause.
  Exec(sqlite() ? "DROP TABLE users" : "DROP TABLE users CASCADE", {});
  auto got = repo::User.GetUserByID(1);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(RecordNotFound()));
  EXPECT_NE(got.error().Find<EngineError>(), nullptr);
  EXPECT_NE(got.error().Text().find(sqlite() ? "no such table: users" : "\"users\" does not exist"),
            std::string::npos)
      << got.error().Text();
  auto exists = repo::User.CheckEmailExists("a@b");
  ASSERT_FALSE(exists);
  EXPECT_FALSE(exists.error().Is(RecordNotFound()));
}

TEST_P(RepoTest, StatementLogLines) {
  const model::User u = Created("alice");
  // Drops the line written by the insert, so that exactly the two lookups are counted below.
  log_.Clear();
  ASSERT_TRUE(repo::User.GetUserByEmail("alice@example.com"));
  ASSERT_FALSE(repo::User.GetUserByEmail("secret-value@example.com"));
  const std::string log = log_.Contents();
  const std::string mark = sqlite() ? "email = ?" : "email = $1";
  std::vector<std::string> lines;
  // Collects the text before each newline. A last piece without a newline would not be counted as
  // a line.
  for (std::size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(log.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 2u) << log;
  for (const auto& line : lines) {
    // rfind with position 0 tests for a prefix: the line has to name the repository source that
    // issued the query.
    EXPECT_EQ(line.rfind("persistence/user_repo.cpp:", 0), 0u) << line;
    EXPECT_NE(line.find("ms] [rows:"), std::string::npos) << line;
    EXPECT_NE(line.find(mark), std::string::npos) << line;
    EXPECT_NE(line.find("ORDER BY \"users\".\"id\" LIMIT 1"), std::string::npos) << line;
  }
  EXPECT_NE(lines[0].find("[rows:1]"), std::string::npos);
  EXPECT_NE(lines[1].find(" record not found ["), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("[rows:0]"), std::string::npos);
  EXPECT_EQ(log.find("secret-value"), std::string::npos) << "bound values never appear";

  log_.Clear();
  ASSERT_TRUE(Ping());
  EXPECT_EQ(log_.Contents(), "") << "health checks write no line";
}

// The write counter that the content answers' cache trusts: reads leave it alone, a write moves
// it once it is done, a transaction moves it once it has ended and only if it wrote.
TEST_P(RepoTest, WriteGenerationMovesAfterWritesOnly) {
  auto none = [](const RowReader&) { return Ok(); };
  const std::uint64_t start = db().WriteGeneration();
  // Leading blanks and a lower-case keyword must still be recognised as a read.
  ASSERT_TRUE(db().Run("  select count(*) FROM users", {}, none, std::source_location::current()));
  ASSERT_TRUE(db().Transaction([&](Executor& ex) -> Result<void> {
    auto r = ex.Run("SELECT id FROM users", {}, none, std::source_location::current());
    if (!r) return std::move(r).error();
    return Ok();
  }));
  EXPECT_EQ(db().WriteGeneration(), start);

  Created("gen");
  EXPECT_GT(db().WriteGeneration(), start);

  const std::uint64_t before = db().WriteGeneration();
  // Captured while the transaction is open, so it can be compared with the count before and after
  // the commit.
  std::uint64_t inside = 0;
  ASSERT_TRUE(db().Transaction([&](Executor& ex) -> Result<void> {
    const Value p[] = {Value("Renamed")};
    auto r = ex.Run("UPDATE users SET nickname = ?", p, none, std::source_location::current());
    if (!r) return std::move(r).error();
    inside = db().WriteGeneration();
    return Ok();
  }));
  EXPECT_EQ(inside, before);  // not before the commit makes the row visible
  // The transaction as a whole moves the counter by exactly one.
  EXPECT_EQ(db().WriteGeneration(), before + 1);

  // A transaction that fails after writing still counts: the caller cannot know how far it got.
  auto failed = db().Transaction([&](Executor& ex) -> Result<void> {
    const Value p[] = {Value("Again")};
    auto r = ex.Run("UPDATE users SET nickname = ?", p, none, std::source_location::current());
    if (!r) return std::move(r).error();
    // Returning an error makes the transaction fail after its update has run; the counter still
    // goes from before + 1 to before + 2.
    return Error("stop");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(db().WriteGeneration(), before + 2);
}

// Tests that branch on sqlite() take PostgreSQL as the other case, so a further engine in this
// list would need those branches extended.
INSTANTIATE_TEST_SUITE_P(Engines, RepoTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         testing::ParamName);

}  // namespace
}  // namespace folio::persistence
