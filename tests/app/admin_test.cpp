// folio-admin as a black box: run as a child process on a real SQLite file, with the fake
// identity provider serving discovery, and beside a running folio-server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accounts_test_support.hpp"
#include "frame/form_encoding.hpp"
#include "support/fake_identity_provider.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

// POSIX leaves it to the program to declare this variable. Admin reads it to pass the sanitizer
// settings on to the child.
extern char** environ;

namespace folio::app {
namespace {

using accounts_test::TempDir;
using testing::FakeIdentityProvider;
using testing::JsonReply;
using Env = std::vector<std::pair<std::string, std::string>>;

// What one run of folio-admin left behind. A status of -1 stands for a child that did not exit by
// itself, for example one ended by a signal.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, so a missing output file looks the same
// as a silent command.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One sqlite3 statement; the first column of each row, joined by "|" per row and "\n".
std::string Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // Opened without SQLITE_OPEN_CREATE, so a wrong path gives "(cannot open)" and no new file.
  // SQLite usually hands out a handle even when opening fails, hence the close on that path.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "(cannot open)";
  }
  // A running folio-server may hold a lock on the same file; this waits up to 5 seconds for it
  // instead of failing at once with a busy error.
  sqlite3_busy_timeout(db, 5000);
  std::string rows;
  // The lambda captures nothing, so it converts to the C callback type, and the text to fill
  // arrives through the void pointer. Every column is written, a null one as NULL: the values corp
  // and NULL give "corp|NULL\n". Returning 0 lets SQLite go on to the next row.
  auto collect = [](void* out, int n, char** values, char**) {
    auto* text = static_cast<std::string*>(out);
    for (int i = 0; i < n; ++i) {
      if (i > 0) *text += "|";
      *text += values[i] ? values[i] : "NULL";
    }
    *text += "\n";
    return 0;
  };
  char* error = nullptr;
  // Errors come back as text starting with "(error) ", which makes a comparison with expected rows
  // fail and shows the reason in the test output.
  if (sqlite3_exec(db, sql.c_str(), collect, &rows, &error) != SQLITE_OK) {
    rows = std::string("(error) ") + (error ? error : "");
  }
  sqlite3_free(error);
  sqlite3_close(db);
  return rows;
}

// SQLite's stored time text for `hours_ago` hours before now, in UTC.
std::string HoursAgo(int hours_ago) {
  // Written in UTC with a fixed width and the +00:00 suffix, so that comparing two such texts also
  // compares their times.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                             std::chrono::hours(hours_ago));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S+00:00", &tm);
  return text;
}

// Gives each case its own directory and database file and runs the real program in it as a child
// process. The helpers then read the database through a separate SQLite connection, so the checks
// see what was stored and not what the command claims.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.path() + "/blog.db";
    // The server made the file; an empty one is migrated by the first command.
    std::ofstream(db_path_).flush();
  }

  // Runs folio-admin in the test directory with only `env` (and PATH, the sanitizer settings
  // and DB_PATH) in its environment and `input` on its standard input.
  Ran Admin(std::vector<std::string> args, Env env = {}, const std::string& input = "") {
    // Plain files stand in for the three standard streams, so the parent can simply wait: a full
    // pipe cannot block the child, whatever it prints. Each run overwrites the files of the one
    // before, so runs within one test must follow each other.
    const std::string in_path = dir_.path() + "/stdin";
    const std::string out_path = dir_.path() + "/stdout";
    const std::string err_path = dir_.path() + "/stderr";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(in_path, std::ios::binary | std::ios::trunc) << input;
    std::vector<std::string> env_text = {"PATH=/usr/bin:/bin"};
    // The default path is added only when the caller gives none. With two DB_PATH entries in the
    // environment it would be unclear which one the program reads.
    if (std::none_of(env.begin(), env.end(),
                     [](const auto& kv) { return kv.first == "DB_PATH"; })) {
      env_text.push_back("DB_PATH=" + db_path_);
    }
    // The child otherwise gets a bare environment, so a setting on the developer's machine, such
    // as FOLIO_CLIENT_SECRET, cannot change a result. Sanitizer options are let through to keep
    // instrumented builds working as configured.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.starts_with("ASAN_") || v.starts_with("UBSAN_") || v.starts_with("TSAN_") ||
          v.starts_with("LSAN_")) {
        env_text.push_back(v);
      }
    }
    for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
    args.insert(args.begin(), FOLIO_ADMIN_BINARY);
    // These arrays hold pointers into the strings of args and env_text. Neither vector may change
    // from here on, as growing it could move the strings and leave the pointers dangling.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    Ran ran;
    // All strings and arrays are ready before the fork. A test may have other threads running, as
    // the backup burst does, and after a fork in such a process the child may call only
    // async-signal-safe functions until it executes the program.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child leaves with _exit on failure, not exit, so it neither flushes the stream buffers
      // copied from the test process nor runs its exit handlers. Status 127 follows the shell's
      // custom for a command that could not be run.
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(127);
      ::dup2(::open(in_path.c_str(), O_RDONLY), STDIN_FILENO);
      ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
      ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // WEXITSTATUS has a meaning only when WIFEXITED holds, so a child ended by a signal gets -1
    // and matches no expected status.
    ran.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    ran.out = ReadFile(out_path);
    ran.err = ReadFile(err_path);
    return ran;
  }

  // The name is pasted into the SQL as it stands, so it must hold no quote. Rows marked as deleted
  // are found too, which the test of remove depends on.
  std::string Row(const std::string& columns, const std::string& name) {
    return Sql(db_path_, "SELECT " + columns + " FROM oidc_configs WHERE name = '" + name + "'");
  }

  TempDir dir_;
  std::string db_path_;
};

// A failure is one line on standard error and nothing on standard output.
void ExpectOneLineFailure(const Ran& r, int status, const std::string& part) {
  // The cases use status 2 for a command line that is wrong in itself and 1 for a command that was
  // understood but failed. Counting the line breaks ensures that no second message follows the
  // reason.
  EXPECT_EQ(r.status, status);
  EXPECT_TRUE(r.err.starts_with("folio-admin: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(AdminTest, UsageAndCommandLinesThatCannotRun) {
  auto help = Admin({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: folio-admin COMMAND")) << help.out;
  EXPECT_NE(help.out.find("sessions prune"), std::string::npos);
  // Help wins even behind a command that lacks its required options, and prints the same text.
  EXPECT_EQ(Admin({"provider", "add", "--help"}).out, help.out);

  // Each entry breaks one rule of the command line, and the reason is matched as a part of the
  // error line. The cases without a secret work because Admin passes no FOLIO_CLIENT_SECRET unless
  // it is asked to.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {"no command", {}, "missing a command (see folio-admin --help)"},
      {"unknown command", {"provider", "frob"}, "unknown command provider frob"},
      {"group alone", {"sessions"}, "unknown command sessions"},
      {"add without discovery",
       {"provider", "add", "x", "--client-id", "c"},
       "provider add: --discovery-url is required"},
      {"add without client id",
       {"provider", "add", "x", "--discovery-url=http://d"},
       "provider add: --client-id is required"},
      {"add without secret",
       {"provider", "add", "x", "--discovery-url=http://d", "--client-id=c"},
       "provider add: the client secret is required"},
      {"two secret sources",
       {"provider", "add", "x", "--discovery-url=u", "--client-id=c", "--client-secret=a",
        "--client-secret-env"},
       "give the client secret one way only"},
      {"value missing",
       {"provider", "add", "x", "--discovery-url"},
       "--discovery-url needs a value"},
      {"option twice", {"provider", "update", "x", "--icon=a", "--icon=b"}, "--icon given twice"},
      {"unknown option", {"provider", "list", "--all"}, "provider list: unknown option --all"},
      {"no name", {"provider", "enable"}, "provider enable: missing the provider NAME"},
      {"two names", {"provider", "remove", "a", "b"}, "unexpected argument b"},
      {"nothing to update", {"provider", "update", "x"}, "provider update: nothing to change"},
      {"name that cannot be a route segment",
       {"provider", "add", "a/b", "--discovery-url=u", "--client-id=c", "--client-secret=s"},
       "provider add: the NAME may hold only letters, digits and - _ . ~"},
      {"prune argument", {"sessions", "prune", "now"}, "unexpected argument now"},
      {"backup without a file", {"backup"}, "backup: missing the backup FILE"},
      {"backup to two files", {"backup", "a", "b"}, "backup: unexpected argument b"},
  };
  // Points at a file that does not exist. A command that opened the database before checking its
  // arguments would fail with status 1 and name this path, so status 2 shows that the arguments
  // come first.
  const std::string missing_db = dir_.path() + "/absent.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOneLineFailure(Admin(c.args, {{"DB_PATH", missing_db}}), 2, c.reason);
  }
  // None of them looked at the database.
  EXPECT_FALSE(std::filesystem::exists(missing_db));
}

TEST_F(AdminTest, MissingDatabaseFileIsRefusedNotCreated) {
  const std::string missing = dir_.path() + "/elsewhere/blog.db";
  ExpectOneLineFailure(Admin({"provider", "list"}, {{"DB_PATH", missing}}), 1,
                       "no SQLite database at " + missing);
  // Even the parent directory must not appear, so the command cannot have prepared the path before
  // it refused.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/elsewhere"));
}

TEST_F(AdminTest, AddFromDiscoveryWithTheSecretFromEverySource) {
  FakeIdentityProvider idp;
  const std::string secret_file = dir_.path() + "/secret";
  std::ofstream(secret_file) << "secret-from-file\n";
  // The five ways to hand over the secret. The file and stdin cases end in \n and \r\n, and the
  // expected secret has neither, so the line end is taken off before the value is stored. The last
  // case gives no option at all and falls back to the environment variable.
  struct Case {
    const char* name;
    std::vector<std::string> secret_args;
    Env env;
    std::string input;
    std::string want_secret;
  } cases[] = {
      {"flag", {"--client-secret", "secret-from-flag"}, {}, "", "secret-from-flag"},
      {"file", {"--client-secret-file", secret_file}, {}, "", "secret-from-file"},
      {"stdin", {"--client-secret-file=-"}, {}, "secret-from-stdin\r\n", "secret-from-stdin"},
      {"env option",
       {"--client-secret-env"},
       {{"FOLIO_CLIENT_SECRET", "secret-from-env"}},
       "",
       "secret-from-env"},
      {"env by default",
       {},
       {{"FOLIO_CLIENT_SECRET", "secret-by-default"}},
       "",
       "secret-by-default"},
  };
  char index = '0';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces build a string of two characters, p0 for the first case up to p4 for the last.
    // Each case needs its own name, since a taken name is refused.
    const std::string name = {'p', index++};
    std::vector<std::string> args = {"provider",         "add",         name,   "--discovery-url",
                                     idp.DiscoveryUrl(), "--client-id", "folio"};
    args.insert(args.end(), c.secret_args.begin(), c.secret_args.end());
    auto r = Admin(args, c.env, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The redirect address that the operator must register at the provider: the name follows
    // "login" without a slash, as in loginp0.
    EXPECT_NE(r.out.find("http://localhost:5173/user/oidc/login" + name), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(c.want_secret), std::string::npos) << r.out;
    // For p0 the row reads "secret-from-flag|folio|p0|1|NULL\n": with no --display-name the name
    // itself is used, a provider starts out enabled, and it is not marked as deleted.
    EXPECT_EQ(Row("client_secret, client_id, display_name, enabled, deleted_at", name),
              c.want_secret + "|folio|" + name + "|1|NULL\n");
    // No endpoint was given on the command line, so these values can have come only from the
    // discovery document.
    EXPECT_EQ(Row("issuer, authorization_endpoint, token_endpoint, user_info_endpoint, jwks_uri, "
                  "oidc_discovery_url",
                  name),
              idp.Issuer() + "|" + idp.AuthorizationEndpoint() + "|" + idp.TokenEndpoint() + "|" +
                  idp.UserInfoEndpoint() + "|" + idp.JwksUri() + "|" + idp.DiscoveryUrl() + "\n");
  }
  // One request for each of the five adds: a command fetches the document once and does not ask
  // again.
  EXPECT_EQ(idp.RequestsTo(FakeIdentityProvider::kDiscoveryPath).size(), std::size(cases));

  auto list = Admin({"provider", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // Listing must hide the secrets of all five providers; the mask checked below has eight stars,
  // whatever the length of the secret.
  for (const auto& c : cases) EXPECT_EQ(list.out.find(c.want_secret), std::string::npos);
  EXPECT_NE(list.out.find("p0  enabled\n  display name   p0\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  client secret  ********\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  token          " + idp.TokenEndpoint() + "\n"), std::string::npos);
}

TEST_F(AdminTest, AddFailuresLeaveNoRow) {
  FakeIdentityProvider idp, broken;
  broken.SetDiscoveryReply(JsonReply(404, R"({"error":"not found"})"));
  // Everything but the name, the address and the extra arguments stays the same, so each failure
  // below has a single cause.
  auto add = [&](const std::string& name, const std::string& url, std::vector<std::string> extra,
                 const std::string& input = "") {
    std::vector<std::string> args = {"provider", "add",         name, "--discovery-url",
                                     url,        "--client-id", "c"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Admin(args, {}, input);
  };
  // Succeeds on purpose: it takes the name for the clash below and is the one row that the final
  // count expects.
  ASSERT_EQ(add("taken", idp.DiscoveryUrl(), {"--client-secret=s"}).status, 0);

  // The text after "provider add: " comes from the discovery step, with the HTTP status it met,
  // and is passed on unchanged.
  ExpectOneLineFailure(add("a", broken.DiscoveryUrl(), {"--client-secret=s"}), 1,
                       "provider add: 请求OIDC发现端点失败，状态码: 404");
  ExpectOneLineFailure(add("taken", idp.DiscoveryUrl(), {"--client-secret=s"}), 1,
                       "provider add: the name taken is taken");
  ExpectOneLineFailure(add("b", idp.DiscoveryUrl(), {"--client-secret-file", "/nonexistent/s"}), 1,
                       "cannot read /nonexistent/s: No such file or directory");
  // The input is a line end and nothing else, so nothing is left once it is taken off, and an
  // empty secret is refused.
  ExpectOneLineFailure(add("c", idp.DiscoveryUrl(), {"--client-secret-file=-"}, "\n"), 1,
                       "provider add: the client secret is empty");
  // Just the line end at the close of the input is taken off. The one between "one" and "two"
  // remains, and the secret is refused rather than cut to its first line.
  ExpectOneLineFailure(add("d", idp.DiscoveryUrl(), {"--client-secret-file=-"}, "one\ntwo\n"), 1,
                       "spans more than one line");
  EXPECT_EQ(Sql(db_path_, "SELECT count(*) FROM oidc_configs"), "1\n");
}

TEST_F(AdminTest, UpdateEnableDisableAndRemove) {
  FakeIdentityProvider first, second, broken;
  broken.SetDiscoveryReply(JsonReply(500, "{}"));
  ASSERT_EQ(Admin({"provider", "add", "corp", "--discovery-url", first.DiscoveryUrl(),
                   "--client-id", "c", "--client-secret", "old", "--disabled"})
                .status,
            0);
  // The row starts with enabled at 0 because of --disabled, which gives the later enable step
  // something to change.
  EXPECT_EQ(Row("enabled, issuer", "corp"), "0|" + first.Issuer() + "\n");

  auto fields = Admin(
      {"provider", "update", "corp", "--display-name", "Corp SSO", "--client-secret-file", "-"}, {},
      "new-secret\n");
  EXPECT_EQ(fields.status, 0) << fields.err;
  // An update without a discovery address leaves the endpoints alone: the token endpoint is still
  // that of the first provider.
  EXPECT_EQ(Row("display_name, client_secret, token_endpoint", "corp"),
            "Corp SSO|new-secret|" + first.TokenEndpoint() + "\n");

  // A new discovery address fetches the endpoints again; a failed fetch changes nothing.
  auto moved = Admin({"provider", "update", "corp", "--discovery-url", second.DiscoveryUrl()});
  EXPECT_EQ(moved.status, 0) << moved.err;
  const std::string at_second =
      second.Issuer() + "|" + second.TokenEndpoint() + "|" + second.DiscoveryUrl() + "\n";
  EXPECT_EQ(Row("issuer, token_endpoint, oidc_discovery_url", "corp"), at_second);
  // Combines a discovery fetch that fails with an icon that would be valid on its own. The icon
  // must stay unset as well, which shows that the update is stored as a whole or not at all.
  ExpectOneLineFailure(
      Admin({"provider", "update", "corp", "--discovery-url", broken.DiscoveryUrl(), "--icon=x"}),
      1, "provider update: 更新OIDC配置失败: 请求OIDC发现端点失败，状态码: 500");
  EXPECT_EQ(Row("issuer, token_endpoint, oidc_discovery_url", "corp"), at_second);
  // A bare line break is one row whose column is empty. No row at all would give an empty string,
  // and a null column would give "NULL\n".
  EXPECT_EQ(Row("icon", "corp"), "\n");

  // --rediscover reads the same address again.
  auto document = second.DiscoveryDocument();
  // The provider now serves a changed document at the same address, so the stored token endpoint
  // can change only if it is fetched again.
  document["token_endpoint"] = second.Issuer() + "/token2";
  second.SetDiscoveryReply(JsonReply(200, boost::json::serialize(document)));
  EXPECT_EQ(Admin({"provider", "update", "corp", "--rediscover"}).status, 0);
  EXPECT_EQ(Row("token_endpoint", "corp"), second.Issuer() + "/token2\n");

  EXPECT_EQ(Admin({"provider", "enable", "corp"}).out, "enabled provider corp\n");
  EXPECT_EQ(Row("enabled", "corp"), "1\n");
  EXPECT_EQ(Admin({"provider", "disable", "corp"}).out, "disabled provider corp\n");
  EXPECT_EQ(Row("enabled", "corp"), "0\n");

  EXPECT_EQ(Admin({"provider", "remove", "corp"}).out, "removed provider corp\n");
  // Remove marks the row and keeps it in the table. The row helper still finds it, while the list
  // and the other commands treat the provider as gone.
  EXPECT_EQ(Row("deleted_at IS NOT NULL", "corp"), "1\n");
  EXPECT_EQ(Admin({"provider", "list"}).out, "no providers\n");
  // A second remove fails like the others, so a removed provider cannot be removed twice or
  // brought back by enabling it.
  for (const char* verb : {"remove", "enable", "disable"}) {
    SCOPED_TRACE(verb);
    ExpectOneLineFailure(Admin({"provider", verb, "corp"}), 1, "no provider named corp");
  }
  ExpectOneLineFailure(Admin({"provider", "update", "corp", "--icon=x"}), 1,
                       "provider update: no provider named corp");
}

TEST_F(AdminTest, SessionsPruneRemovesRowsOlderThanTheRefreshLifetime) {
  // Also prepares the table: the database file is still empty, and this first command migrates it,
  // without which the INSERT below would fail.
  ASSERT_EQ(Admin({"sessions", "prune"}).out, "pruned 0 sessions older than 30 hours\n");
  // Two rows lie beyond the limit of 30 hours, at 31 and 40, and two within it, at 29 and 0. One
  // of the old rows is marked as ended, to show that both kinds go. The distance of an hour from
  // the limit leaves room for the time the test itself takes.
  Sql(db_path_,
      "INSERT INTO sessions (created_at, updated_at, deleted_at, session_key) VALUES "
      "('" +
          HoursAgo(31) + "', '" + HoursAgo(31) +
          "', NULL, 'old'), "
          "('" +
          HoursAgo(40) + "', '" + HoursAgo(40) + "', '" + HoursAgo(39) +
          "', 'old-ended'), "
          "('" +
          HoursAgo(29) + "', '" + HoursAgo(29) +
          "', NULL, 'recent'), "
          "('" +
          HoursAgo(0) + "', '" + HoursAgo(0) + "', NULL, 'new')");

  auto pruned = Admin({"sessions", "prune"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.out, "pruned 2 sessions older than 30 hours\n");
  EXPECT_EQ(Sql(db_path_, "SELECT session_key FROM sessions ORDER BY id"), "recent\nnew\n");

  // The largest 64-bit number of hours would overflow when turned into a smaller unit. The command
  // caps it at 876000 hours, which is 100 years of 365 days, and so prunes nothing.
  auto endless = Admin({"sessions", "prune"}, {{"REFRESH_TOKEN_DURATION", "9223372036854775807"}});
  EXPECT_EQ(endless.status, 0) << endless.err;
  EXPECT_EQ(endless.out, "pruned 0 sessions older than 876000 hours\n");

  // With a limit of 2 hours the row of 29 hours goes and the new one stays. A count of one is
  // printed as "1 session", without the plural.
  auto shorter = Admin({"sessions", "prune"}, {{"REFRESH_TOKEN_DURATION", "2"}});
  EXPECT_EQ(shorter.out, "pruned 1 session older than 2 hours\n");
  EXPECT_EQ(Sql(db_path_, "SELECT session_key FROM sessions"), "new\n");
}

TEST_F(AdminTest, ServerSeesProvidersAddedWhileItRuns) {
  // The server and the admin command work on the same file at the same time, so what the command
  // writes must reach the server without a restart.
  auto server = testing::ServerProcess::Start(
      {.binary = FOLIO_SERVER_BINARY,
       .env = {{"JWT_SECRET", "admin-test-secret"}, {"DB_PATH", db_path_}}});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto port = (*server)->WaitListening();
  ASSERT_TRUE(port.ok()) << port.error().Text();

  FakeIdentityProvider idp;
  // The redirect address must be the one the server will send for the name corp, written as
  // logincorp. The secret is the one given to the add command below.
  idp.SetClient("folio", "s3cret", "http://localhost:5173/user/oidc/logincorp");
  auto added = Admin({"provider", "add", "corp", "--discovery-url", idp.DiscoveryUrl(),
                      "--client-id", "folio", "--client-secret-env"},
                     {{"FOLIO_CLIENT_SECRET", "s3cret"}});
  ASSERT_EQ(added.status, 0) << added.err;

  auto list = testing::Fetch(*port, {.method = "GET", .target = "/api/v1/user/oidc/list"});
  ASSERT_TRUE(list.ok());
  // The listing carries a ready link to the provider's authorization endpoint, and with a single
  // provider it is the first entry.
  auto link = std::string(boost::json::parse(list->body)
                              .at("data")
                              .at("oidc_configs")
                              .at(0)
                              .at("login_url")
                              .as_string());
  // The link begins with the issuer address, so cutting off that many characters leaves the path
  // and query to fetch from the fake provider directly.
  auto redirect = testing::Fetch(idp.Server().Port(),
                                 {.method = "GET", .target = link.substr(idp.Issuer().size())});
  ASSERT_TRUE(redirect.ok());
  std::map<std::string, std::string> back;
  const std::string location = redirect->Header("Location").value_or("");
  // The provider answers with a redirect whose query holds the code and the state. The part after
  // the question mark is decoded into a map, so the order of the two does not matter.
  for (auto& [k, v] : frame::DecodeForm(location.substr(location.find('?') + 1))) back[k] = v;
  // The browser sends back the binding cookie of the listing.
  const std::string binding = accounts_test::SetCookieValue(*list, "oidc_binding").value_or("");
  // Plays the browser's return to the server. It needs the code, the state and the cookie from the
  // same listing, so a second listing in between must not be mixed in.
  auto login = testing::Fetch(
      *port,
      {.method = "GET",
       .target = "/api/v1/user/oidc/login/corp?code=" + back["code"] + "&state=" + back["state"],
       .headers = {{"Cookie", "oidc_binding=" + binding}}});
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->status, 200) << login->body;

  // Disabling takes effect on the very next listing, which then holds null and not an empty array.
  ASSERT_EQ(Admin({"provider", "disable", "corp"}).status, 0);
  auto hidden = testing::Fetch(*port, {.method = "GET", .target = "/api/v1/user/oidc/list"});
  ASSERT_TRUE(hidden.ok());
  EXPECT_EQ(hidden->body, R"({"data":{"oidc_configs":null},"message":"success","status":200})");
}

// The account commands on both engines: the database is opened here too, to read rows back.
class AdminUserTest : public AdminTest, public ::testing::WithParamInterface<testing::Engine> {
 protected:
  void SetUp() override {
    // The base sets up first; the database is then opened inside the same test directory.
    AdminTest::SetUp();
    auto db = accounts_test::TestDatabase::Open(GetParam(), dir_.path());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = std::move(*db);
    settings_ = db_->Settings();
    // folio-admin hashes passwords and folio-server checks them, so both must get the same salt,
    // or no account made here could sign in.
    settings_.emplace_back("PASSWORD_SALT", kSalt);
  }

  // Settings of this test's database plus `more`.
  Env With(Env more = {}) const {
    // The extra settings are appended and do not replace entries of the same name, so a case that
    // needs a setting gone has to filter it out, as the test without a salt does.
    Env env = settings_;
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  std::int64_t Count(const std::string& sql) const {
    auto n = db_->Count(sql);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    // A query that fails is reported and gives -1, which no count can equal, so the comparison at
    // the call fails as well.
    return n.ok() ? *n : -1;
  }

  static constexpr char kSalt[] = "admin-user-test-salt";
  std::unique_ptr<accounts_test::TestDatabase> db_;
  Env settings_;
};

TEST_P(AdminUserTest, CommandLinesThatCannotRun) {
  // The password cannot be given on the command line at all: --password is an unknown option,
  // unlike --client-secret for providers. The other entries each break one rule about the name,
  // the address, the role or the source of the password.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {"no name", {"user", "create", "--email=a@example.org"}, "missing the user NAME"},
      {"no address", {"user", "create", "ada"}, "user create: --email is required"},
      {"display-name address",
       {"user", "create", "ada", "--email", "Ada <ada@example.org>"},
       "--email takes one bare address"},
      {"not an address", {"user", "create", "ada", "--email=ada"}, "one bare address"},
      {"name with @",
       {"user", "create", "b@example.org", "--email=a@example.org"},
       "may not hold control characters or @"},
      {"name with a control character",
       {"user", "create", "a\tb", "--email=a@example.org"},
       "may not hold control characters or @"},
      {"no password",
       {"user", "create", "ada", "--email=a@example.org"},
       "the password is required"},
      {"two password sources",
       {"user", "create", "ada", "--email=a@example.org", "--password-file=-", "--password-env"},
       "give the password one way only"},
      {"no password on the command line",
       {"user", "create", "ada", "--email=a@example.org", "--password=x"},
       "unknown option --password"},
      {"role without a role", {"user", "role", "ada"}, "give the user NAME and the role"},
      {"unknown role", {"user", "role", "ada", "root"}, "the role is admin or user, not root"},
      {"list argument", {"user", "list", "all"}, "user list: unexpected argument all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOneLineFailure(Admin(c.args, With()), 2, c.reason);
  }
  // Every command line above was refused before it could store an account.
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 0);
}

TEST_P(AdminUserTest, CreateWithThePasswordFromEverySourceAndSignIn) {
  const std::string password_file = dir_.path() + "/password";
  std::ofstream(password_file) << "pass from file\n";
  // The stdin case has blanks at both ends and two in the middle. Only the closing \r\n is taken
  // off, so the expected password keeps each blank.
  struct Case {
    const char* name;
    std::vector<std::string> password_args;
    Env env;
    std::string input;
    std::string want_password;
  } cases[] = {
      {"file", {"--password-file", password_file}, {}, "", "pass from file"},
      {"stdin", {"--password-file=-"}, {}, " spaced  stdin \r\n", " spaced  stdin "},
      {"env option", {"--password-env"}, {{"FOLIO_USER_PASSWORD", "pass-env"}}, "", "pass-env"},
      {"env by default", {}, {{"FOLIO_USER_PASSWORD", "pass-default"}}, "", "pass-default"},
  };
  // One server stays up for all cases and shares database and salt with the commands, so signing
  // in proves that the stored hash is one it accepts.
  auto server = testing::ServerProcess::Start(
      {.binary = FOLIO_SERVER_BINARY, .env = With({{"JWT_SECRET", "admin-user-test-secret"}})});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto port = (*server)->WaitListening();
  ASSERT_TRUE(port.ok()) << port.error().Text();

  char index = '0';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = {'u', index++};
    std::vector<std::string> args = {"user", "create", name, "--email", name + "@example.org"};
    args.insert(args.end(), c.password_args.begin(), c.password_args.end());
    // index was already raised when the name was built, so '1' means the first round. That makes
    // u0 the one admin and u1 to u3 plain users.
    if (index == '1') args.push_back("--admin");
    auto r = Admin(args, With(c.env), c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("created user " + name + " (id "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.want_password), std::string::npos) << r.out;
    // The server signs the account in with exactly that password (by name and by address).
    for (const std::string& who : {name, name + "@example.org"}) {
      // The body is built as a JSON object instead of pasted text, so any character in a password
      // is escaped correctly.
      auto login = testing::Fetch(
          *port,
          accounts_test::JsonRequest("POST", "/api/v1/user/login",
                                     boost::json::serialize(boost::json::object{
                                         {"username", who}, {"password", c.want_password}})));
      ASSERT_TRUE(login.ok());
      ASSERT_EQ(login->status, 200) << login->body;
      const auto user = boost::json::parse(login->body).at("data").at("user");
      EXPECT_EQ(user.at("role").as_string(), index == '1' ? "admin" : "user");
      // No nickname was given, so the user name is stored in its place.
      EXPECT_EQ(user.at("nickname").as_string(), name);
    }
    auto wrong = testing::Fetch(
        *port, accounts_test::JsonRequest("POST", "/api/v1/user/login",
                                          R"({"username":")" + name + R"(","password":"x"})"));
    ASSERT_TRUE(wrong.ok());
    // This server answers a wrong password with status 500, not 401.
    EXPECT_EQ(wrong->status, 500);
  }
  // $2a$10$ opens a bcrypt hash with cost 10, so all four passwords were stored hashed in that
  // form.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE password LIKE '$2a$10$%'"), 4);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE role = 'admin'"), 1);
}

TEST_P(AdminUserTest, RoleAndList) {
  EXPECT_EQ(Admin({"user", "list"}, With()).out, "no users\n");
  const Env password = {{"FOLIO_USER_PASSWORD", "correct horse"}};
  ASSERT_EQ(Admin({"user", "create", "ada", "--email=ada@example.org", "--nickname", "Countess"},
                  With(password))
                .status,
            0);
  ASSERT_EQ(
      Admin({"user", "create", "bob", "--email=bob@example.org", "--admin"}, With(password)).status,
      0);

  auto list = Admin({"user", "list"}, With());
  EXPECT_EQ(list.status, 0) << list.err;
  // The whole output is compared: tab-separated columns under a heading, in the order of the ids.
  // ada shows the nickname she was given, bob his user name.
  EXPECT_EQ(list.out,
            "id\tusername\trole\temail\tnickname\n"
            "1\tada\tuser\tada@example.org\tCountess\n"
            "2\tbob\tadmin\tbob@example.org\tbob\n");

  auto promoted = Admin({"user", "role", "ada", "admin"}, With());
  EXPECT_EQ(promoted.status, 0) << promoted.err;
  EXPECT_EQ(promoted.out, "user ada now has the role admin\n");
  EXPECT_EQ(Admin({"user", "role", "bob", "user"}, With()).status, 0);
  // Checks the other columns along with the role: a change of role must leave the nickname and the
  // password hash as they were.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE username = 'ada' AND role = 'admin' AND "
                  "nickname = 'Countess' AND password LIKE '$2a$%'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE username = 'bob' AND role = 'user'"), 1);
  ExpectOneLineFailure(Admin({"user", "role", "carol", "admin"}, With()), 1,
                       "user role: no user named carol");
}

// A role change is an audit event; audit prints the trail, filtered, and prune removes old rows.
TEST_P(AdminUserTest, AuditListsAndPrunesTheTrail) {
  EXPECT_EQ(Admin({"audit"}, With()).out, "no audit events\n");
  const Env password = {{"FOLIO_USER_PASSWORD", "correct horse"}};
  ASSERT_EQ(Admin({"user", "create", "ada", "--email=ada@example.org"}, With(password)).status, 0);
  ASSERT_EQ(Admin({"user", "create", "bob", "--email=bob@example.org"}, With(password)).status, 0);
  auto promoted = Admin({"user", "role", "ada", "admin"}, With());
  ASSERT_EQ(promoted.status, 0) << promoted.err;
  // The event is also written to standard error while the command succeeds, so a role change is
  // one of the commands whose standard error is not empty on success.
  EXPECT_NE(promoted.err.find("audit kind=role_change user=1"), std::string::npos) << promoted.err;
  ASSERT_EQ(Admin({"user", "role", "bob", "admin"}, With()).status, 0);
  // This makes three events: one for ada and two for bob. Creating the two accounts added none, as
  // the first entry of the table below expects 3 rows.
  ASSERT_EQ(Admin({"user", "role", "bob", "user"}, With()).status, 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::size_t rows;
  } cases[] = {
      {"all", {"audit"}, 3},
      {"one account", {"audit", "--user", "bob"}, 2},
      {"the last one", {"audit", "--limit", "1"}, 1},
      {"since a day", {"audit", "--since", "2000-01-01"}, 3},
      {"since a later time", {"audit", "--since=2200-01-01T00:00:00+01:00"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = Admin(c.args, With());
    EXPECT_EQ(listed.status, 0) << listed.err;
    const auto lines =
        static_cast<std::size_t>(std::count(listed.out.begin(), listed.out.end(), '\n'));
    // An empty result prints a single line saying so, without a heading. Otherwise the heading
    // adds one: 3 events give 4 lines.
    EXPECT_EQ(lines, c.rows == 0 ? 1 : c.rows + 1) << listed.out;
    if (c.rows > 0) {
      EXPECT_TRUE(listed.out.starts_with("time\tuser_id\tkind\taddress\tuser_agent\n"))
          << listed.out;
      // The two tabs in a row are an empty address, since the change came from the command line
      // and not over HTTP; the program names itself as the user agent.
      EXPECT_NE(listed.out.find("\trole_change\t\tfolio-admin\n"), std::string::npos) << listed.out;
    }
  }
  ExpectOneLineFailure(Admin({"audit", "--user", "carol"}, With()), 1,
                       "audit: no user named carol");
  ExpectOneLineFailure(Admin({"audit", "--limit", "0"}, With()), 2,
                       "audit: --limit takes a whole number above 0, not 0");
  ExpectOneLineFailure(Admin({"audit", "--since", "yesterday"}, With()), 2,
                       "audit: --since takes a date such as 2026-01-31, not yesterday");
  // The age has no default, so a prune typed without it cannot remove anything.
  ExpectOneLineFailure(Admin({"audit", "prune"}, With()), 2,
                       "audit prune: --older-than DAYS is required");

  // The three events are seconds old, well within one day, so none may go.
  auto kept = Admin({"audit", "prune", "--older-than", "1"}, With());
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, "pruned 0 audit events older than 1 days\n");
  // Used here for its statement and not for a count: it moves bob's two events back to the year
  // 2000. bob was created second and so has id 2.
  Count("UPDATE audit_events SET created_at = '2000-01-01 00:00:00+00:00' WHERE user_id = 2");
  auto pruned = Admin({"audit", "prune", "--older-than=30"}, With());
  EXPECT_EQ(pruned.out, "pruned 2 audit events older than 30 days\n");
  // The event left is ada's, which kept its own time.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), 1);
}

TEST_P(AdminUserTest, CreateFailuresLeaveNoRow) {
  const Env password = {{"FOLIO_USER_PASSWORD", "correct horse"}};
  ASSERT_EQ(Admin({"user", "create", "ada", "--email=ada@example.org"}, With(password)).status, 0);
  ExpectOneLineFailure(Admin({"user", "create", "ada", "--email=new@example.org"}, With(password)),
                       1, "user create: the user name ada is taken");
  ExpectOneLineFailure(Admin({"user", "create", "eve", "--email=ada@example.org"}, With(password)),
                       1, "user create: the address ada@example.org is taken");
  // --password-env names the source outright, so a missing variable is reported by name instead of
  // as a password that is required.
  ExpectOneLineFailure(
      Admin({"user", "create", "eve", "--email=eve@example.org", "--password-env"}, With()), 1,
      "user create: FOLIO_USER_PASSWORD is not set");
  // The environment holds a good password here, yet the option for standard input wins. Its single
  // line end leaves an empty password, and the command does not fall back to the variable.
  ExpectOneLineFailure(
      Admin({"user", "create", "eve", "--email=eve@example.org", "--password-file=-"},
            With(password), "\n"),
      1, "user create: the password is empty");
  // The salt is part of the fixture's settings, so the list is rebuilt without it. The command
  // must refuse to hash without a salt rather than store a password that a server with a salt
  // could not check.
  Env no_salt;
  for (const auto& kv : With(password)) {
    if (kv.first != "PASSWORD_SALT") no_salt.push_back(kv);
  }
  ExpectOneLineFailure(Admin({"user", "create", "eve", "--email=eve@example.org"}, no_salt), 1,
                       "user create: PASSWORD_SALT is not set");
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, AdminUserTest,
                         ::testing::Values(testing::Engine::kSqlite, testing::Engine::kPostgres),
                         [](const auto& param_info) {
                           // GoogleTest builds the case names from this text, which may hold only
                           // letters, digits and underscores.
                           return param_info.param == testing::Engine::kSqlite ? "Sqlite"
                                                                               : "Postgres";
                         });

TEST_F(AdminTest, BackupRefusesPostgresAndAMissingDatabase) {
  const std::string file = dir_.path() + "/copy.db";
  // The driver setting alone decides this refusal, before a connection is tried: no server address
  // is given.
  ExpectOneLineFailure(Admin({"backup", file}, {{"DB_DRIVER", "postgres"}}), 1,
                       "backup: the database is PostgreSQL; back it up with pg_dump");
  ExpectOneLineFailure(Admin({"backup", file}, {{"DB_PATH", dir_.path() + "/absent.db"}}), 1,
                       "no SQLite database at " + dir_.path() + "/absent.db");
  // Writing the copy over its own source would destroy the database, so the same path is refused.
  ExpectOneLineFailure(Admin({"backup", db_path_}), 1,
                       "backup: the backup file is the database itself");
  ExpectOneLineFailure(Admin({"backup", dir_.path() + "/no/such/dir/copy.db"}), 1,
                       "backup: cannot create");
  const std::string junk = dir_.path() + "/junk.db";
  // 8192 bytes of x are enough to be read as pages but lack SQLite's file header, so the file
  // opens and the failure appears only at the first copy step.
  std::ofstream(junk) << std::string(8192, 'x');
  ExpectOneLineFailure(Admin({"backup", file}, {{"DB_PATH", junk}}), 1,
                       "backup: backup step failed: file is not a database");
  // A backup is first written under a name containing .partial-, so a failed one must clear it
  // away. The case with the junk file gets far enough to test that.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos)
        << entry.path();
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Registrations keep arriving through the real server while the copy is taken: the copy passes
// its check and holds every account whose registration was answered before the backup began.
TEST_F(AdminTest, BackupDuringAWriteBurstHoldsEveryAnsweredAccount) {
  auto server = testing::ServerProcess::Start({.binary = FOLIO_SERVER_BINARY,
                                               .env = {{"JWT_SECRET", "admin-test-secret"},
                                                       {"PASSWORD_SALT", "admin-test-salt"},
                                                       {"ENABLE_EMAIL_VERIFICATION", "false"},
                                                       {"DB_PATH", db_path_}}});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto port = (*server)->WaitListening();
  ASSERT_TRUE(port.ok()) << port.error().Text();

  // Guards answered, which the writer threads fill while the test thread reads it.
  std::mutex mu;
  std::set<std::string> answered;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  constexpr int kWriters = 4;
  constexpr int kMaxPerWriter = 200;
  std::vector<std::thread> writers;
  // Stops the writers on every way out of the test, a failed assertion included.
  struct StopAndJoin {
    // Declared after the writers, so it is destroyed before them: destroying a std::thread that is
    // still joinable ends the whole process. It keeps references, so stopping works on the same
    // flag the loops read.
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~StopAndJoin() {
      stop = true;
      for (auto& t : threads) {
        // On the normal way out the threads were joined already, and joining one twice would
        // throw.
        if (t.joinable()) t.join();
      }
    }
  } stop_and_join{stop, writers};
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop variable changes while the thread runs; with a
    // reference, two writers could use the same names.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kMaxPerWriter && !stop.load(); ++i) {
        const std::string name = "burst" + std::to_string(w) + "x" + std::to_string(i);
        auto r = testing::Fetch(
            *port, accounts_test::JsonRequest("POST", "/api/v1/user/register",
                                              R"({"username":")" + name +
                                                  R"(","password":"password","email":")" + name +
                                                  R"(@example.org"})"));
        // A request that fails is counted and skipped, so that its name does not enter the set of
        // accounts the copies must hold.
        if (!r || r->status != 200) {
          failures++;
          continue;
        }
        std::lock_guard lock(mu);
        // Added only after the answer of 200 has arrived, so each name in the set belongs to an
        // account whose registration the server has confirmed.
        answered.insert(name);
      }
    });
  }
  auto answered_now = [&] {
    std::lock_guard lock(mu);
    // Returns a copy made under the lock, so the caller can go through it while the writers keep
    // adding names.
    return answered;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the burst is well under way before the first backup, with a limit of 20 seconds so
  // that a stalled server fails the test instead of hanging it.
  while (answered_now().size() < 12 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(answered_now().size(), 12u);
  // Each copy replaces the one before it in place, and is checked before the next is taken.
  const std::string file = dir_.path() + "/backup.db";
  constexpr int kBackups = 5;
  std::size_t checked_accounts = 0;
  for (int round = 0; round < kBackups; ++round) {
    SCOPED_TRACE("backup " + std::to_string(round));
    // Taken before the command starts. The copy may hold more accounts than this set, as
    // registrations go on meanwhile, but it must not lack one of these.
    const std::set<std::string> before = answered_now();
    auto r = Admin({"backup", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("backed up " + db_path_ + " to " + file + ": ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(" bytes; integrity check ok\n")) << r.out;
    // Checks the copy with a separate SQLite connection, apart from the integrity check that the
    // command reports for itself.
    EXPECT_EQ(Sql(file, "PRAGMA integrity_check"), "ok\n");
    std::set<std::string> copied;
    std::istringstream rows(Sql(file, "SELECT username FROM users"));
    for (std::string line; std::getline(rows, line);) copied.insert(line);
    for (const std::string& name : before) EXPECT_TRUE(copied.contains(name)) << name;
    checked_accounts = before.size();
    // Gives the writers time to add accounts, so that the next copy has something new to hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  for (auto& t : writers) t.join();

  EXPECT_EQ(failures.load(), 0);
  // The writes went on across the copies.
  EXPECT_GT(answered_now().size(), checked_accounts);
  // The mode must be 0600 exactly: the copy holds password hashes, so the group and others get no
  // access.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Five successful backups must leave no working file behind, as the failed ones must not.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos)
        << entry.path();
  }
}

}  // namespace
}  // namespace folio::app
