// Tests that need a PostgreSQL server of their own: one that requires a password, and one that
// is stopped and started while a handle is in use.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "persistence/errors.hpp"
#include "persistence/init.hpp"
#include "persistence/migrate.hpp"
#include "persistence/user_repo.hpp"
#include "test_db.hpp"

namespace folio::persistence {
namespace {

// Blanks, quotes, a backslash and something that reads like another setting.
const std::string kPassword = "p w'd\\ sslmode=require x";

// Binding to port 0 lets the system choose a free port, and getsockname reads back which one it
// was. The address holds it in network byte order, hence ntohs.
int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The environment variable wins and is used as given. Otherwise the greatest path with an initdb
// in it is taken, compared as text, so 16 wins over 15. With the error code, a missing directory
// ends the search without throwing, and the empty result makes SetUp skip the test.
std::string PgBin() {
  if (const char* b = std::getenv("FOLIO_TEST_PG_BIN")) return b;
  std::string best;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = e.path().string() + "/bin";
    if (std::filesystem::exists(bin + "/initdb") && bin > best) best = bin;
  }
  return best;
}

// A throw-away cluster that accepts only scram passwords, run as the postgres user when root.
class OwnCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = PgBin();
    if (bin_.empty()) GTEST_SKIP() << "no PostgreSQL binaries";
    as_pg_ = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    // The server may run as another user, who has to be able to enter this directory and write to
    // it.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    // Passing the password in a file keeps its quote and backslash away from the shell. It must be
    // there before the chown below, so that the server's user can read it.
    std::ofstream(dir_.path() + "/pw") << kPassword << "\n";
    const std::string owner = ::geteuid() == 0 ? "chown -R postgres " + dir_.path() + " && " : "";
    ASSERT_EQ(Sh(owner + as_pg_ + bin_ + "/initdb -N -D " + Data() +
                 " -U postgres --auth=scram-sha-256 --pwfile=" + dir_.path() + "/pw -E UTF8"),
              0);
    port_ = FreePort();
    ASSERT_EQ(Start(), 0);
  }
  // Runs after a skipped SetUp too, hence the check. An immediate stop will do because the data is
  // thrown away.
  void TearDown() override {
    if (!bin_.empty()) Sh(as_pg_ + bin_ + "/pg_ctl -D " + Data() + " -m immediate stop");
  }

  // Returns the raw status, where 0 means success. Output is discarded, but the server writes its
  // own log into the directory.
  int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  std::string Data() const { return dir_.path() + "/data"; }
  // Waits until the server is up. It uses the same port each time, so a handle opened before a
  // restart can reach the server again.
  int Start() {
    return Sh(as_pg_ + bin_ + "/pg_ctl -D " + Data() + " -w -l " + dir_.path() +
              "/log start -o \"-p " + std::to_string(port_) + " -k " + dir_.path() +
              " -c listen_addresses=127.0.0.1 -c fsync=off\"");
  }
  int Stop() { return Sh(as_pg_ + bin_ + "/pg_ctl -D " + Data() + " -w -m fast stop"); }

  DBConfig Config(const std::string& password) const {
    DBConfig c;
    c.Driver = "postgres";
    c.Host = "127.0.0.1";
    c.Port = port_;
    c.User = "postgres";
    c.Password = password;
    c.DBName = "postgres";
    c.SSLMode = "disable";
    return c;
  }

  testing::TempDir dir_;
  std::string bin_;
  std::string as_pg_;
  int port_ = 0;
};

TEST_F(OwnCluster, PasswordWithBlanksAndQuotesConnects) {
  testing::CapturedOutput log;
  // If the text inside the password were read as a setting, sslmode=require would ask for TLS,
  // which this cluster does not have switched on, and the connection would fail.
  auto db =
      initPostgres(Config(kPassword), MapperSettings{.statement_log_fd = log.fd(), .now = {}});
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_TRUE((*db)->Ping());

  // The first value is the right password cut off before the part that looks like a setting;
  // accepting it would mean the rest is being lost. The second must be sent whole as a password.
  // Neither may appear in the error text.
  for (const std::string& wrong : {std::string("p w'd\\"), std::string("x sslmode=disable")}) {
    SCOPED_TRACE(wrong);
    auto refused = initPostgres(Config(wrong), MapperSettings{.statement_log_fd = -1, .now = {}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find("password authentication failed"), std::string::npos)
        << refused.error().Text();
    EXPECT_EQ(refused.error().Text().find(wrong), std::string::npos);
  }
  EXPECT_EQ(log.Contents().find(kPassword), std::string::npos);
}

TEST_F(OwnCluster, StatementsWorkAgainAfterARestart) {
  testing::CapturedOutput log;
  auto opened =
      initPostgres(Config(kPassword), MapperSettings{.statement_log_fd = log.fd(), .now = {}});
  ASSERT_TRUE(opened) << opened.error().Text();
  SetDB(std::move(*opened));
  Database* handle = GetDB();
  ASSERT_TRUE(migrate());
  model::User u;
  u.Username = "alice";
  u.Email = "alice@example.com";
  ASSERT_TRUE(repo::User.CreateUser(u));
  // Several idle connections, all of which the restart will cut.
  std::vector<ConnectionPool::Lease> held;
  // Holding all three leases at once forces the pool to have three separate connections. Taken one
  // after another, they could all be the same one.
  for (int i = 0; i < 3; ++i) {
    auto lease = handle->pool().Acquire();
    ASSERT_TRUE(lease);
    held.push_back(std::move(*lease));
  }
  held.clear();
  ASSERT_GE(handle->pool().idle_count(), 3u);

  ASSERT_EQ(Stop(), 0);
  auto down = repo::User.GetUserByID(u.ID);
  ASSERT_FALSE(down);
  // An outage must not look like a missing user, or a caller would act on a wrong answer.
  EXPECT_FALSE(down.error().Is(RecordNotFound())) << down.error().Text();
  EXPECT_FALSE(Ping());

  ASSERT_EQ(Start(), 0);
  // The first statement after the restart has to succeed, although the idle connections in the
  // pool belong to the stopped server.
  auto up = repo::User.GetUserByID(u.ID);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->Username, "alice");
  EXPECT_TRUE(repo::User.CheckUsernameExists("alice").value());
  EXPECT_EQ(GetDB(), handle) << "the same handle, never re-opened";

  const std::string text = log.Contents();
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  SetDB(nullptr);
}

}  // namespace
}  // namespace folio::persistence
