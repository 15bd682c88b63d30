// GET /metrics of folio-server as a black box: the counters after a mixed load, the exposition
// format as promtool reads it, and who may read it.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "accounts_test_support.hpp"
#include "support/http_client.hpp"
#include "support/scratch.hpp"
#include "support/server_process.hpp"

namespace folio::app {
namespace {

using testing::Fetch;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::ServerProcess;

// The cases below build near misses from this value: one character too many, only its beginning,
// no scheme, and the wrong scheme.
constexpr char kToken[] = "metrics-test-token-0123456789";

// The extra settings are appended after the fixed ones. Returns nullptr after recording a failure,
// so callers assert on the pointer first.
std::unique_ptr<ServerProcess> StartServer(
    std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> env = {{"JWT_SECRET", "metrics-test-secret"},
                                                          {"PASSWORD_SALT", "metrics-test-salt"},
                                                          {"ENABLE_EMAIL_VERIFICATION", "false"}};
  env.insert(env.end(), extra.begin(), extra.end());
  auto server = ServerProcess::Start({.binary = FOLIO_SERVER_BINARY, .env = env});
  if (!server) {
    ADD_FAILURE() << server.error().Text();
    return nullptr;
  }
  return std::move(*server);
}

// Every sample line of an exposition, by its name and labels as written.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Lines starting with '#' are the HELP and TYPE comments, which carry no value.
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space because a label value may contain spaces itself: x{a="b c"} 3
    // gives the key x{a="b c"} and the value 3. This relies on samples without a timestamp, which
    // would otherwise be taken for the value.
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// The keys of Samples are plain text, so the labels must be given in the order in which the server
// writes them; the same labels in another order would not be found.
std::string Series(const std::string& name, const std::string& labels) {
  return name + "{" + labels + "}";
}

// promtool's verdict on an exposition: its exit status and what it printed.
std::pair<int, std::string> Promtool(const std::string& text) {
  testing::TempDir dir;
  const std::string input = dir.path() + "/metrics.txt";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before promtool opens it.
  std::ofstream(input) << text;
  // Standard error is merged into the pipe, so the caller sees the linter's complaints as well as
  // its normal output.
  const std::string command = "promtool check metrics < " + input + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot run promtool"};
  std::string output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  const int status = ::pclose(pipe);
  // pclose returns a wait status that has to be decoded; a run ended by a signal becomes -1. If
  // promtool is not installed, the shell exits with 127 and its message is in the output.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// An address of this host outside loopback, for a client that the server must not take for a
// local one; nullopt on a host without one.
std::optional<std::string> NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // An interface may have no address at all, so the null check comes first. Restricting the
    // search to IPv4 also makes sizeof(sockaddr_in) the right length for getnameinfo.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char host[NI_MAXHOST];
    // NI_NUMERICHOST returns the address in digits and avoids a name lookup, which the prefix test
    // below depends on.
    if (::getnameinfo(a->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    if (std::string(host).starts_with("127.")) continue;
    found = host;
  }
  ::freeifaddrs(list);
  return found;
}

// The host decides which source address the server sees. A connection to the machine's own outside
// address normally comes from that same address, so a local test can play a remote client.
Result<HttpResponse> FetchFrom(std::uint16_t port, const std::string& host,
                               const HttpRequest& request) {
  auto connection = testing::HttpConnection::Connect(port, host);
  if (!connection) return connection.error();
  return connection->RoundTrip(request);
}

TEST(MetricsTest, CountersAndHistogramsMatchAMixedLoad) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto port = server->WaitListening();
  ASSERT_TRUE(port.ok()) << port.error().Text();

  const std::string account =
      R"({"username":"meter","password":"right password","email":"meter@example.org"})";
  // The order matters: registration has to come before the sign-ins that use the account and
  // before the lookups of user 1. The times add up to 22 requests.
  struct Step {
    const char* method;
    std::string target;
    std::string body;
    const char* route;  // the pattern the server should count it under
    int times;
  } steps[] = {
      {"GET", "/healthz", "", "/healthz", 3},
      {"GET", "/api/v1/label/list", "", "/api/v1/label/list", 5},
      {"POST", "/api/v1/user/register", account, "/api/v1/user/register", 1},
      {"POST", "/api/v1/user/login", R"({"username":"meter","password":"right password"})",
       "/api/v1/user/login", 2},
      {"POST", "/api/v1/user/login", R"({"username":"meter","password":"wrong password"})",
       "/api/v1/user/login", 1},
      {"GET", "/api/v1/user/u/1", "", "/api/v1/user/u/:id", 2},
      {"GET", "/api/v1/user/u/99", "", "/api/v1/user/u/:id", 2},
      {"GET", "/api/v1/user/u/x", "", "/api/v1/user/u/:id", 1},
      {"POST", "/api/v1/label/l", "{}", "/api/v1/label/l", 2},
      {"GET", "/no/such/path", "", "unmatched", 2},
      {"BREW", "/coffee", "", "unmatched", 1},
  };
  std::map<std::string, int> want;      // requests_total series -> count
  std::map<std::string, int> want_all;  // histogram labels -> count
  int sent = 0;
  for (const Step& step : steps) {
    for (int i = 0; i < step.times; ++i) {
      auto r = Fetch(*port, accounts_test::JsonRequest(step.method, step.target, step.body));
      ASSERT_TRUE(r.ok()) << step.target;
      // A method the server does not know is counted as "other", so clients cannot create new
      // series by inventing methods.
      const std::string method = std::string(step.method) == "BREW" ? "other" : step.method;
      const std::string labels =
          "method=\"" + method + "\",route=\"" + std::string(step.route) + "\"";
      // The status comes from the answer the client received, so the counters are checked against
      // what really happened. The lookups under /api/v1/user/u/:id, for example, are split here by
      // status, while want_all holds a single entry of 5 for them.
      want[labels + ",status=\"" + std::to_string(r->status) + "\""]++;
      want_all[labels]++;
      ++sent;
    }
  }

  // The scrape has to follow the whole load, and it is sent only once, so all the checks below
  // read the same snapshot.
  auto scraped = Fetch(*port, {.method = "GET", .target = "/metrics"});
  ASSERT_TRUE(scraped.ok());
  ASSERT_EQ(scraped->status, 200);
  EXPECT_EQ(scraped->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto samples = Samples(scraped->body);

  double counted = 0;
  for (const auto& [series, value] : samples) {
    if (series.starts_with("folio_http_requests_total{")) counted += value;
  }
  // The sum covers every route, so a request counted twice or under an unexpected label fails
  // here. It also shows that the scrape is not yet in its own counters.
  EXPECT_EQ(counted, sent);
  for (const auto& [labels, n] : want) {
    SCOPED_TRACE(labels);
    // find is used so that a missing series fails with its labels in the trace; the at calls
    // further down would throw instead.
    auto it = samples.find(Series("folio_http_requests_total", labels));
    ASSERT_NE(it, samples.end());
    EXPECT_EQ(it->second, n);
  }
  for (const auto& [labels, n] : want_all) {
    SCOPED_TRACE(labels);
    // Histogram buckets are cumulative, so the +Inf bucket must hold every observation and agree
    // with the count. The le label is written last, after method and route.
    EXPECT_EQ(samples.at(Series("folio_http_request_duration_seconds_count", labels)), n);
    EXPECT_EQ(
        samples.at(Series("folio_http_request_duration_seconds_bucket", labels + ",le=\"+Inf\"")),
        n);
    EXPECT_GT(samples.at(Series("folio_http_request_duration_seconds_sum", labels)), 0);
  }
  // bcrypt makes a sign-in slower than a millisecond.
  EXPECT_EQ(samples.at(Series("folio_http_request_duration_seconds_bucket",
                              "method=\"POST\",route=\"/api/v1/user/login\",le=\"0.001\"")),
            0);
  // The two sign-ins with the right password, and below them the one with the wrong password; the
  // registration adds to neither.
  EXPECT_EQ(samples.at(Series("folio_sign_ins_total", "method=\"password\",result=\"success\"")),
            2);
  EXPECT_EQ(samples.at(Series("folio_sign_ins_total", "method=\"password\",result=\"failure\"")),
            1);
  // The scrape itself is being answered.
  EXPECT_EQ(samples.at("folio_http_requests_in_flight"), 1);
  EXPECT_GE(samples.at("folio_blocking_pool_size"), 1);
  EXPECT_EQ(samples.at("folio_blocking_pool_queued"), 0);
  EXPECT_EQ(samples.at("folio_db_pool_max"), 8);
  EXPECT_EQ(samples.at("folio_build_info{version=\"" FOLIO_VERSION "\"}"), 1);
  EXPECT_GT(samples.at("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(samples.at("process_cpu_seconds_total"), 0);
  // Standard input, output and error make three, and the listening socket alone takes it beyond
  // that.
  EXPECT_GT(samples.at("process_open_fds"), 3);
  const double start = samples.at("process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  // The start must lie within the last two minutes. The extra second in the next check allows for
  // time() dropping fractions: at 100.9 it returns 100, while a start at 100.4 is correct and yet
  // larger.
  EXPECT_GT(start, now - 120);
  EXPECT_LE(start, now + 1);
  // No raw path reaches a label.
  EXPECT_EQ(scraped->body.find("/api/v1/user/u/99"), std::string::npos);
  EXPECT_EQ(scraped->body.find("/no/such/path"), std::string::npos);
  EXPECT_EQ(scraped->body.find("BREW"), std::string::npos);

  auto [status, output] = Promtool(scraped->body);
  EXPECT_EQ(status, 0) << output;
  // promtool can print advice about names or help texts, so the output must be empty as well as
  // the exit status zero.
  EXPECT_EQ(output, "") << output;
}

TEST(MetricsTest, OnlyLoopbackOrTheTokenMayRead) {
  const std::optional<std::string> outside = NonLoopbackAddress();
  // Without such an address every client would count as local, and the refusals could not be
  // shown.
  if (!outside) GTEST_SKIP() << "this host has no address outside loopback";
  auto server = StartServer({{"METRICS_TOKEN", kToken}});
  ASSERT_TRUE(server);
  auto port = server->WaitListening();
  ASSERT_TRUE(port.ok()) << port.error().Text();

  // The answer for a path that has no route, kept as the model for the refused cases below.
  const HttpResponse unknown = *Fetch(*port, {.method = "GET", .target = "/no-such-route"});
  // Loopback is admitted whatever the header says, even with a wrong token. From outside, only the
  // Bearer scheme with the exact token passes: the longer and the shorter variants show that a
  // match on the common beginning is not enough.
  struct Case {
    const char* name;
    std::string host;
    std::string authorization;
    int status;
  } cases[] = {
      {"loopback", "127.0.0.1", "", 200},
      {"loopback v6", "::1", "", 200},
      {"loopback with a wrong token", "127.0.0.1", "Bearer nope", 200},
      {"outside without a token", *outside, "", 404},
      {"outside with the token", *outside, std::string("Bearer ") + kToken, 200},
      {"outside with a wrong token", *outside, std::string("Bearer ") + kToken + "x", 404},
      {"outside with a prefix of the token", *outside, "Bearer metrics-test", 404},
      {"outside with the token bare", *outside, kToken, 404},
      {"outside with another scheme", *outside, std::string("Basic ") + kToken, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request{.method = "GET", .target = "/metrics"};
    // An empty string means that the request carries no Authorization header at all.
    if (!c.authorization.empty()) request.headers.emplace_back("Authorization", c.authorization);
    auto r = FetchFrom(*port, c.host, request);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    if (c.status == 404) {
      // Indistinguishable from a path without a route.
      EXPECT_EQ(r->body, unknown.body);
      EXPECT_EQ(r->Header("Content-Type"), unknown.Header("Content-Type"));
    } else {
      EXPECT_NE(r->body.find("# TYPE folio_http_requests_total counter"), std::string::npos);
    }
  }
}

// Behind a trusted proxy on loopback, the forwarded client decides, not the proxy's address.
TEST(MetricsTest, ThroughATrustedProxyTheForwardedClientCounts) {
  // The list mixes a range in CIDR form with a bare address and has a space after the comma, so
  // the setting must be read correctly in all these forms.
  auto server = StartServer({{"METRICS_TOKEN", kToken}, {"TRUSTED_PROXIES", "127.0.0.1/32, ::1"}});
  ASSERT_TRUE(server);
  auto port = server->WaitListening();
  ASSERT_TRUE(port.ok()) << port.error().Text();
  struct Case {
    const char* name;
    std::string forwarded_for;
    std::string authorization;
    int status;
  } cases[] = {
      {"the proxy's own request", "", "", 200},
      {"a local client through the proxy", "127.0.0.1", "", 200},
      {"an outside client", "203.0.113.9", "", 404},
      {"an outside client with the token", "203.0.113.9", std::string("Bearer ") + kToken, 200},
      {"an outside client claiming loopback before it", "127.0.0.1, 203.0.113.9", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request{.method = "GET", .target = "/metrics"};
    // Without the header the request counts as the proxy's own, and the loopback address of the
    // connection decides.
    if (!c.forwarded_for.empty()) request.headers.emplace_back("X-Forwarded-For", c.forwarded_for);
    if (!c.authorization.empty()) request.headers.emplace_back("Authorization", c.authorization);
    auto r = Fetch(*port, request);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
  }
}

TEST(MetricsTest, WithoutATokenOutsideIsRefusedAndSwitchedOffIsRefusedEverywhere) {
  // This test does not skip on a host without an outside address. The first case then goes over
  // loopback and expects 200 instead of 404, and the second needs no such address.
  const std::optional<std::string> outside = NonLoopbackAddress();
  // "Bearer " with nothing after it must not match a token that was never set, so from outside it
  // is refused. With METRICS_ENABLE off, even loopback and the right token together get 404.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string host;
    std::string authorization;
    int status;
  } cases[] = {
      {"no token set", {}, outside.value_or("127.0.0.1"), "Bearer ", outside ? 404 : 200},
      {"switched off",
       {{"METRICS_ENABLE", "false"}, {"METRICS_TOKEN", kToken}},
       "127.0.0.1",
       std::string("Bearer ") + kToken,
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are passed in the environment at launch, so each case needs a server of its own.
    auto server = StartServer(c.env);
    ASSERT_TRUE(server);
    auto port = server->WaitListening();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    HttpRequest request{.method = "GET", .target = "/metrics"};
    request.headers.emplace_back("Authorization", c.authorization);
    auto r = FetchFrom(*port, c.host, request);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
  }
}

}  // namespace
}  // namespace folio::app
