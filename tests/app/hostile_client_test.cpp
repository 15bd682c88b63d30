// folio-server against clients that break the rules: request smuggling through
// Transfer-Encoding, oversized header fields and bodies, and idle connections after large
// bodies. Each case is a fault once found; the server must answer and stay lean.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace folio::app {
namespace {

using folio::testing::Fetch;
using folio::testing::HttpConnection;
using folio::testing::HttpRequest;
using folio::testing::ServerProcess;

using Env = std::vector<std::pair<std::string, std::string>>;

// Returns nullptr after recording the failure, since a function with a return value cannot use
// ASSERT; callers check the pointer before using it.
std::unique_ptr<ServerProcess> Launch(Env env = {}, bool unprivileged = false) {
  auto process = ServerProcess::Start(
      {.binary = FOLIO_SERVER_BINARY, .env = std::move(env), .unprivileged = unprivileged});
  EXPECT_TRUE(process) << process.error().Text();
  return process ? std::move(*process) : nullptr;
}

// Resident memory of a process in KiB, from /proc.
long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:" is six characters long, so substr(6) starts at the padding. stol skips that and
    // stops at the unit: "VmRSS:    5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when the file cannot be opened or has no such line. The memory test asserts a positive
  // baseline, so -1 cannot pass for a measurement.
  return -1;
}

// Sends the body as a single chunk, with its size in hexadecimal, then the closing zero chunk:
// "{}" becomes "2\r\n{}\r\n0\r\n\r\n", and the 34 bytes of the smuggled request get the size "22".
// The body must not be empty, because a first chunk of size 0 would already end the message and
// leave the rest as stray bytes.
std::string Chunked(std::string_view body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + std::string(body) + "\r\n0\r\n\r\n";
}

// gtest builds a new fixture for each test, so every test gets its own server, and log lines or
// memory use from one cannot disturb the measurements of another.
class HostileClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use server_ and port_
  // without checking them again.
  void SetUp() override {
    server_ = Launch();
    ASSERT_NE(server_, nullptr);
    auto port = server_->WaitListening();
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
  }

  HttpConnection Connect() {
    auto connection = HttpConnection::Connect(port_);
    EXPECT_TRUE(connection) << connection.error().Text();
    return std::move(*connection);
  }

  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
};

// RFC 9112 6.1 and 6.3: a body whose framing two parsers could read differently is refused and
// the connection closed, so its bytes never run as a second request.
TEST_F(HostileClientTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  // A complete request in its own right. A server that took the outer message to have no body
  // would find these bytes next on the connection and answer them with a second response.
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  // The status depends on where chunked stands. If it is missing, not last, repeated, used in
  // HTTP/1.0 or joined by Content-Length, the end of the body is in doubt and the answer is 400.
  // With "gzip, chunked" the end is clear but the inner coding is not supported, so it is 501. Two
  // Transfer-Encoding fields count as one list in the order sent, which gives 501 again.
  struct Case {
    const char* name;
    std::string head;  // request line and fields, without the blank line
    std::string body;
    int status;
  } cases[] = {
      {"identity", "POST /api/v1/label/l HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity",
       smuggled, 400},
      {"gzip", "POST /api/v1/label/l HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip", smuggled,
       400},
      {"chunked not last",
       "POST /api/v1/label/l HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity",
       Chunked(smuggled), 400},
      {"empty", "POST /api/v1/label/l HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ", smuggled, 400},
      {"quoted", "POST /api/v1/label/l HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \"chunked\"",
       smuggled, 400},
      {"chunked twice",
       "POST /api/v1/label/l HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked",
       Chunked(smuggled), 400},
      {"with Content-Length after",
       "POST /api/v1/label/l HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"
       "Content-Length: " +
           std::to_string(smuggled.size()),
       smuggled, 400},
      {"with Content-Length before",
       "POST /api/v1/label/l HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked",
       Chunked(smuggled), 400},
      {"in HTTP/1.0", "POST /api/v1/label/l HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked",
       Chunked(smuggled), 400},
      {"unknown coding first",
       "POST /api/v1/label/l HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked",
       Chunked(smuggled), 501},
      {"split over two fields",
       "POST /api/v1/label/l HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked",
       Chunked(smuggled), 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection, as the server is expected to close the one before.
    HttpConnection connection = Connect();
    // The heads carry no line end of their own, so the first CRLF ends the last field and the
    // second is the blank line before the body.
    ASSERT_TRUE(connection.Send(c.head + "\r\n\r\n" + c.body));
    auto response = connection.Read();
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, c.status);
    // Closed without a second answer: WaitClosed drops bytes, so none may arrive before EOF.
    auto second = connection.Read();
    // The message is built only when the expectation fails, which is just when second holds a
    // response and its status line can be read.
    EXPECT_FALSE(second) << second->status_line;
  }

  // Plain chunked framing is served, and the connection kept.
  HttpConnection connection = Connect();
  ASSERT_TRUE(connection.Send(
      "POST /api/v1/label/l HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
      Chunked("{}")));
  auto response = connection.Read();
  ASSERT_TRUE(response) << response.error().Text();
  // The request carries no credentials, so 401 shows that it was parsed and routed instead of
  // being refused for its framing.
  EXPECT_EQ(response->status, 401);
  // Using the same connection again proves that the chunked body was consumed to its last byte;
  // anything left over would be read as the start of this request.
  auto next = connection.RoundTrip({.target = "/healthz"});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->status, 200);
}

TEST_F(HostileClientTest, OversizedHeadersAre431WithoutALogLine) {
  // The cases reach the limit in different ways: through one value, through one name, and through
  // a sum. The last has three fields of 30 KiB, each well below 64 KiB, but 90 KiB together.
  struct Case {
    const char* name;
    HttpRequest request;
  } cases[] = {
      {"one field of 64 KiB",
       {.target = "/healthz", .headers = {{"X-Big", std::string(64 * 1024, 'a')}}}},
      {"one field of 200 KiB",
       {.target = "/healthz", .headers = {{"X-Big", std::string(200 * 1024, 'a')}}}},
      {"a long name", {.target = "/healthz", .headers = {{std::string(70 * 1024, 'n'), "v"}}}},
      {"many fields over 64 KiB in all",
       {.target = "/healthz",
        .headers = {{"X-A", std::string(30 * 1024, 'a')},
                    {"X-B", std::string(30 * 1024, 'b')},
                    {"X-C", std::string(30 * 1024, 'c')}}}},
  };
  // Taken once the server is listening, so start-up lines are already part of it and do not count
  // as a reaction to the requests.
  std::string before = server_->Stderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = Fetch(port_, c.request);
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, 431);
  }
  // An ordinary request after the refused ones shows that the server still serves.
  auto healthy = Fetch(port_, {.target = "/healthz"});
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200);
  // Exact equality means that neither the refused requests nor the healthy one may add to standard
  // error.
  EXPECT_EQ(server_->Stderr(), before);
}

TEST(HeaderLimitSettingTest, MaxHeaderBytesRaisesTheTotal) {
  // 262144 bytes are 256 KiB. The two fields of 60 KiB below add up to about 120 KiB, which fits
  // this total, while each stays under 64 KiB by itself.
  auto server = Launch({{"MAX_HEADER_BYTES", "262144"}});
  ASSERT_NE(server, nullptr);
  auto port = server->WaitListening();
  ASSERT_TRUE(port) << port.error().Text();
  auto response = Fetch(*port, {.target = "/healthz",
                                .headers = {{"X-A", std::string(60 * 1024, 'a')},
                                            {"X-B", std::string(60 * 1024, 'b')}}});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  // One field of 64 KiB stays too large whatever the total.
  auto big = Fetch(*port, {.target = "/healthz", .headers = {{"X-Big", std::string(65536, 'a')}}});
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->status, 431);
}

TEST_F(HostileClientTest, AccountRoutesReadAtMost64KiB) {
  // The pair brackets the limit: 65537 bytes must be refused and 65536 must pass. Spaces alone are
  // not valid JSON, so the body at the limit ends in a 400, which shows that it got past the size
  // check.
  const std::string just_over(64 * 1024 + 1, ' ');
  const std::string at_limit(64 * 1024, ' ');
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    // A declared body states its size up front in Content-Length. A chunked one gives no total, so
    // its excess can be noticed only by counting what arrives. Both ways must end in 413.
    bool chunked;
    // The content route takes 200 KiB and answers 401 for the missing credentials, not 413, so the
    // 64 KiB limit belongs to the account routes and not to the whole server.
    int status;
  } cases[] = {
      {"sign-in, declared", "/api/v1/user/login", just_over, false, 413},
      {"sign-in, chunked", "/api/v1/user/login", just_over, true, 413},
      {"registration", "/api/v1/user/register", just_over, false, 413},
      {"profile", "/api/v1/user/u/1", just_over, false, 413},
      {"sign-in at the limit", "/api/v1/user/login", at_limit, false, 400},
      {"content route, beyond", "/api/v1/label/l", std::string(200 * 1024, ' '), false, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection = Connect();
    // The profile route is the one case sent with PUT; the others use POST.
    std::string method = c.target == "/api/v1/user/u/1" ? "PUT" : "POST";
    std::string head = method + " " + c.target + " HTTP/1.1\r\nHost: x\r\n" +
                       "Content-Type: application/json\r\n" +
                       (c.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                  : "Content-Length: " + std::to_string(c.body.size()) + "\r\n");
    ASSERT_TRUE(connection.Send(head + "\r\n" + (c.chunked ? Chunked(c.body) : c.body)));
    auto response = connection.Read();
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(response->body, "Request Entity Too Large");
      // The connection cannot be kept after a 413: body bytes the server has not read would be
      // taken for the next request.
      EXPECT_TRUE(connection.WaitClosed(std::chrono::seconds(5)));
    }
  }
}

TEST_F(HostileClientTest, IdleConnectionsDoNotKeepTheirLastLargeBody) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  // 20 connections with 10 MiB each make 200 MiB in all. Buffers kept at full size would exceed
  // the bound below many times over.
  constexpr int kConnections = 20;
  constexpr std::size_t kBody = 10 * 1024 * 1024;
  // A first request lets the server make its one-time allocations before the baseline is measured.
  auto warm = Fetch(port_, {.target = "/healthz"});
  ASSERT_TRUE(warm);
  const long baseline = ResidentKib(server_->Pid());
  ASSERT_GT(baseline, 0);

  // Holding the connections here keeps them open while memory is measured. If they were closed in
  // the loop, the server could drop their buffers along with them and the test would show nothing.
  std::vector<HttpConnection> idle;
  const std::string body(kBody, 'x');
  for (int i = 0; i < kConnections; ++i) {
    HttpConnection connection = Connect();
    auto response =
        connection.RoundTrip({.method = "POST", .target = "/api/v1/label/l", .body = body});
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, 401);
    idle.push_back(std::move(connection));
  }
  // 200 MB went through; the idle connections may keep only their small buffers.
  const long after = ResidentKib(server_->Pid());
  // Both readings are in KiB, so the bound is 32 MiB for all 20 connections, or about 1.6 MiB
  // each.
  EXPECT_LT(after - baseline, 32 * 1024) << "baseline " << baseline << " KiB, after " << after;
  // The connections must still be alive: a server that closed them to save memory would meet the
  // bound but fail here.
  for (auto& connection : idle) {
    auto response = connection.RoundTrip({.target = "/healthz"});
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, 200);
  }
}

// The data directory turns read-only under a running server, then writable again: writes fail
// meanwhile and readiness says so, and both recover without a restart.
TEST(ReadOnlyDataTest, WritesAndReadinessRecoverWhenTheDirectoryIsWritableAgain) {
  // The last argument asks for an unprivileged server, because root is not held back by the mode
  // bits this test changes.
  auto server = Launch({{"JWT_SECRET", "test-jwt-secret"},
                        {"PASSWORD_SALT", "test-salt"},
                        {"ENABLE_EMAIL_VERIFICATION", "false"}},
                       true);
  ASSERT_NE(server, nullptr);
  auto port = server->WaitListening();
  ASSERT_TRUE(port) << port.error().Text();
  const std::string data = server->WorkingDir() + "/data";
  const std::string file = data + "/data.db";
  // The name goes into both the username and the email, so each call needs a new one; a repeated
  // name could be refused as a duplicate whatever the state of the directory. A status of 0 means
  // that no answer came.
  auto register_user = [&](const std::string& name) {
    auto response = Fetch(
        *port, {.method = "POST",
                .target = "/api/v1/user/register",
                .headers = {{"Content-Type", "application/json"}},
                .body = R"({"username":")" + name + R"(","password":"a long password","email":")" +
                        name + R"(@example.com"})"});
    return response ? response->status : 0;
  };
  auto readiness = [&] {
    auto response = Fetch(*port, {.target = "/readyz"});
    return response ? std::make_pair(response->status, response->body)
                    : std::make_pair(0, std::string());
  };

  // Success here gives the later refusals their meaning, since the same request worked before the
  // modes changed.
  ASSERT_EQ(register_user("before"), 200);
  EXPECT_EQ(readiness().first, 200);

  // Modes are checked when a file is opened or created, not on descriptors that are already open.
  // So the directory loses its write bits as well, which stops new files from being created beside
  // the database. 0555 keeps the search bits, so existing files can still be reached.
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0555), 0);
  EXPECT_NE(register_user("during"), 200);
  // A second attempt under another name shows that the refusal lasts and is not a single failed
  // write.
  EXPECT_NE(register_user("during2"), 200);
  auto [status, body] = readiness();
  EXPECT_EQ(status, 503);
  EXPECT_NE(body.find(R"("database":"unavailable")"), std::string::npos) << body;

  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // It is the same process as before, so the write must succeed without a restart, and the
  // readiness check after it must return to 200.
  EXPECT_EQ(register_user("after"), 200);
  EXPECT_EQ(readiness().first, 200);
}

}  // namespace
}  // namespace folio::app
