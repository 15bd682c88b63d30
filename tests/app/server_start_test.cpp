// folio-server started as a child process: modes, settings read at start-up, signals and exits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace folio::app {
namespace {

using folio::testing::Fetch;
using folio::testing::HttpConnection;
using folio::testing::HttpRequest;
using folio::testing::ServerProcess;
using folio::testing::ServerProcessOptions;

using Env = std::vector<std::pair<std::string, std::string>>;

// Sets the binary itself, so callers fill in only what their case is about. A failed start is
// recorded with EXPECT, because ASSERT cannot be used in a function that returns a value, and
// gives null. Callers must check for null before using the result.
std::unique_ptr<ServerProcess> Launch(ServerProcessOptions options) {
  options.binary = FOLIO_SERVER_BINARY;
  auto process = ServerProcess::Start(std::move(options));
  EXPECT_TRUE(process) << process.error().Text();
  return process ? std::move(*process) : nullptr;
}

// A listening socket on every interface (IPv6 and IPv4), holding its port until destroyed.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    // Turning IPV6_V6ONLY off makes the one IPv6 socket cover IPv4 as well, so a server binding
    // either family finds the port taken.
    int no = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one. getsockname
    // reads the choice back below.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0) {
      ADD_FAILURE() << "cannot hold a port";
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The kernel reports the port in network byte order. Callers put the number into PORT and into
    // expected log text, so it is converted here.
    port_ = ntohs(addr.sin6_port);
  }
  ~TakenPort() { Release(); }
  // Resetting the descriptor makes a second call harmless, so the destructor can run after an
  // explicit release without closing a descriptor number that has since been reused.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Only the exact text dev selects development mode; unset, empty, differently capitalised and
// longer values all mean production. A value in the environment takes precedence over the one in
// the .env file.
TEST(ServerStartTest, ModeSelectsDevelopmentOnlyForExactlyDev) {
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::optional<std::string> dotenv;
    const char* line;
  } cases[] = {
      {"unset", std::nullopt, std::nullopt, "Running in production mode"},
      {"empty", "", std::nullopt, "Running in production mode"},
      {"capitalised", "Dev", std::nullopt, "Running in production mode"},
      {"spelled out", "development", std::nullopt, "Running in production mode"},
      {"dev", "dev", std::nullopt, "Running in development mode"},
      {"from .env", std::nullopt, "MODE=dev\n", "Running in development mode"},
      {"environment wins over .env", "prod", "MODE=dev\n", "Running in production mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // An absent optional leaves MODE out of the case's settings, while an empty string sets it to
    // nothing. The two are separate cases, though both lead to production.
    if (c.mode) env.emplace_back("MODE", *c.mode);
    auto server = Launch({.env = env, .dotenv = c.dotenv});
    ASSERT_NE(server, nullptr);
    auto port = server->WaitListening();
    ASSERT_TRUE(port) << port.error().Text();
    // Read after the port is known, so the mode line has to be in the log by the time the server
    // listens.
    std::string log = server->Stderr();
    EXPECT_NE(log.find(std::string("level=info msg=\"") + c.line + "\""), std::string::npos) << log;
    // Also looks for the opposite mode's line, since finding the expected one would not show that
    // the server announced a single mode.
    EXPECT_EQ(log.find(std::string(c.line) == "Running in production mode"
                           ? "Running in development mode"
                           : "Running in production mode"),
              std::string::npos);
  }
}

// An unset and an empty PORT must both lead to 8888. The free_port option is switched off so that
// the server's own default decides.
TEST(ServerStartTest, PortDefaultsTo8888) {
  for (const auto& env : {Env{}, Env{{"PORT", ""}}}) {
    SCOPED_TRACE(env.empty() ? "unset" : "empty");
    auto server = Launch({.env = env, .free_port = false});
    ASSERT_NE(server, nullptr);
    auto port = server->WaitListening();
    // Another process may hold the fixed port, which says nothing about the server, so that one
    // failure skips the test. The skip returns from the whole test, including a variant not yet
    // tried. Failures for other reasons reach the assertion below.
    if (!port && server->Stderr().find("Address already in use") != std::string::npos) {
      GTEST_SKIP() << "port 8888 is in use on this machine";
    }
    ASSERT_TRUE(port) << port.error().Text();
    EXPECT_EQ(*port, 8888);
    auto response = Fetch(8888, {.target = "/api/v1/label/list"});
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, 200);
  }
}

// The server on a port that PORT names and the "listening on" line confirms. The candidates lie
// below the kernel's ephemeral range, which port 0 and outgoing connections never use, so only a
// process naming that very port can hold it; while the server finds its port taken, the next
// candidate is tried.
struct ChosenPortServer {
  // Null when no server could be started on a chosen port, in which case both port numbers stay 0.
  // While set, it owns the process, so it has to be kept for as long as the port is used.
  std::unique_ptr<ServerProcess> server;
  std::uint16_t wanted = 0;     // the port named in PORT
  std::uint16_t listening = 0;  // the port of the "listening on" line
};

// Gives the first port of the kernel's ephemeral range, the exclusive upper bound for candidates.
// An unreadable file or a value outside 20001 to 65535 falls back to 32768. The lower check keeps
// the span in LaunchOnChosenPort above zero, which its modulo needs, and the upper one keeps
// candidates within 16 bits.
unsigned EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (!(range >> low) || low <= 20000 || low > 65535) return 32768;
  return low;
}

// Starts at an offset taken from the process id, so that test processes running side by side tend
// to try different ports, then moves on by a fixed step that wraps within the span. With a low
// bound of 32768 the span is 12768, and process id 30000 gives offset 4464, port 24464. If that is
// taken, the next candidates are 32383 and 27534.
ChosenPortServer LaunchOnChosenPort() {
  constexpr unsigned kBase = 20000;
  const unsigned span = EphemeralLow() - kBase;
  unsigned offset = static_cast<unsigned>(::getpid()) % span;
  for (int attempt = 0; attempt < 20; ++attempt, offset = (offset + 7919) % span) {
    const auto wanted = static_cast<std::uint16_t>(kBase + offset);
    auto server = Launch({.env = {{"PORT", std::to_string(wanted)}}});
    // Launch has already recorded the failure, and another port would not help a binary that
    // cannot be started.
    if (server == nullptr) return {};
    auto port = server->WaitListening();
    if (port) return {std::move(server), wanted, *port};
    // Only a taken port is worth another attempt. Any other reason ends the search at once, so a
    // real start-up fault is reported with its own text and not as twenty taken ports.
    if (server->Stderr().find("Address already in use") == std::string::npos) {
      ADD_FAILURE() << port.error().Text();
      return {};
    }
  }
  ADD_FAILURE() << "every chosen port was taken";
  return {};
}

// Connects once over the IPv4 loopback and once over the IPv6 one, to the port that was asked for.
// The comparison with the logged port comes first, so a server that listened elsewhere is noticed.
TEST(ServerStartTest, PortIsServedOnEveryInterfaceOverIpv4AndIpv6) {
  auto chosen = LaunchOnChosenPort();
  ASSERT_NE(chosen.server, nullptr);
  const std::uint16_t wanted = chosen.wanted;
  EXPECT_EQ(chosen.listening, wanted);
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto connection = HttpConnection::Connect(wanted, host);
    ASSERT_TRUE(connection) << connection.error().Text();
    auto response = connection->RoundTrip({.target = "/api/v1/label/list"});
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, 200);
  }
}

// The default limit is 1000 MiB, or 1,048,576,000 bytes, so the first rows declare one byte more.
// An unparsable or empty setting falls back to that default, while zero and negative values lift
// the limit, shown with a declared length of 2^40 bytes. The limit is inclusive: 1024 bytes pass
// under a setting of 1024. It applies to chunked bodies too, which declare no length in advance.
TEST(ServerStartTest, MaxRequestBodySize) {
  enum class Want { kAccepted, kRefused };
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::size_t body_size;
    bool chunked;
    Want want;
  } cases[] = {
      {"default refuses one byte over 1000 MiB", std::nullopt, 1048576001, false, Want::kRefused},
      {"unparsable means the default", "abc", 1048576001, false, Want::kRefused},
      {"empty means the default", "", 2000, false, Want::kAccepted},
      {"zero is no limit", "0", 1ull << 40, false, Want::kAccepted},
      {"negative is no limit", "-5", 1ull << 40, false, Want::kAccepted},
      {"1024 refuses a declared 2000", "1024", 2000, false, Want::kRefused},
      {"1024 refuses a chunked 2000", "1024", 2000, true, Want::kRefused},
      {"1024 accepts 1024", "1024", 1024, false, Want::kAccepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    if (c.setting) env.emplace_back("MAX_REQUEST_BODY_SIZE", *c.setting);
    auto server = Launch({.env = env});
    ASSERT_NE(server, nullptr);
    auto port = server->WaitListening();
    ASSERT_TRUE(port) << port.error().Text();
    auto connection = HttpConnection::Connect(*port);
    ASSERT_TRUE(connection);

    // Bodies above this size are announced but not sent, since a terabyte cannot be transferred in
    // a test. The cases that really send a body use at most 2000 bytes.
    bool huge = c.body_size > 100000;
    std::string request = "POST /api/v1/label/l HTTP/1.1\r\nHost: x\r\n";
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      // 1f4 is 500 in hexadecimal, the size of each chunk. A body of 2000 takes four chunks, and a
      // size that is not a multiple of 500 would be rounded up to the next one.
      for (std::size_t sent = 0; sent < c.body_size; sent += 500) {
        request += "1f4\r\n" + std::string(500, 'x') + "\r\n";
      }
      request += "0\r\n\r\n";
    } else if (huge) {
      // Announced only: the interim answer shows whether the length was accepted.
      request +=
          "Content-Length: " + std::to_string(c.body_size) + "\r\nExpect: 100-continue\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(c.body_size) + "\r\n\r\n" +
                 std::string(c.body_size, 'x');
    }
    ASSERT_TRUE(connection->Send(request));
    auto response = connection->Read();
    ASSERT_TRUE(response) << response.error().Text();
    // A refusal is plain text, not the JSON envelope, and the server must close the connection
    // afterwards, because unread body bytes could otherwise be taken for the next request.
    if (c.want == Want::kRefused) {
      EXPECT_EQ(response->status_line, "HTTP/1.1 413 Request Entity Too Large");
      EXPECT_EQ(response->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response->body, "Request Entity Too Large");
      EXPECT_TRUE(connection->WaitClosed(std::chrono::seconds(5)));
    } else {
      // The gate of POST /api/v1/label/l answers once the body is in.
      EXPECT_EQ(response->status, huge ? 100 : 401);
    }
  }
}

// The second header line has no colon, so it cannot be parsed as a field. The path itself is
// valid, which leaves the header as the reason for the 400, and the connection must be closed
// after it.
TEST(ServerStartTest, MalformedRequestIs400) {
  auto server = Launch({});
  ASSERT_NE(server, nullptr);
  auto port = server->WaitListening();
  ASSERT_TRUE(port) << port.error().Text();
  auto connection = HttpConnection::Connect(*port);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send("GET /api/v1/label/list HTTP/1.1\r\nBroken header\r\n\r\n"));
  auto response = connection->Read();
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 400);
  EXPECT_TRUE(connection->WaitClosed(std::chrono::seconds(5)));
}

// In development mode a failure to serve ends the process with status 2 and names the address in
// the error text. The port holder is declared before the table, which reads its number, and keeps
// the port for the whole test.
TEST(ServerStartTest, ServingFailureEndsDevelopmentModeWithStatus2) {
  TakenPort taken;
  struct Case {
    const char* name;
    std::string port;
    std::string text;
  } cases[] = {
      {"port taken", std::to_string(taken.port()),
       "listen tcp :" + std::to_string(taken.port()) + ": bind: Address already in use"},
      {"malformed address", "abc", "listen tcp :abc: unknown port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Launch({.env = {{"MODE", "dev"}, {"PORT", c.port}}});
    ASSERT_NE(server, nullptr);
    // Waits for the process to end and not for a port, since neither case is meant to reach
    // listening.
    auto status = server->Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 2);
    EXPECT_NE(server->Stderr().find(c.text), std::string::npos) << server->Stderr();
  }
}

// The same taken port as in development mode, but production logs the error and still exits with
// 0. A supervisor that looks at the exit status alone would not see the failure, so the log line
// is the evidence here.
TEST(ServerStartTest, ServingFailureInProductionIsLoggedAndExits0) {
  TakenPort taken;
  auto server = Launch({.env = {{"PORT", std::to_string(taken.port())}}});
  ASSERT_NE(server, nullptr);
  auto status = server->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(server->Stderr().find("level=error"), std::string::npos) << server->Stderr();
  EXPECT_NE(server->Stderr().find("Address already in use"), std::string::npos);
}

// Each signal gets a fresh server, because the one before has ended. A normal exit with status 0
// shows that the signal was handled, since the default action would have been to kill the process.
TEST(ServerStartTest, ProductionModeShutsDownOnSignals) {
  struct Case {
    const char* name;
    int signal;
    bool ignore_sighup;
  } cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGINT", SIGINT, false},
      {"SIGHUP", SIGHUP, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Launch({});
    ASSERT_NE(server, nullptr);
    // The signal is sent only once the server listens; an earlier one could arrive before its
    // handling is set up and kill the process.
    ASSERT_TRUE(server->WaitListening());
    server->Signal(c.signal);
    auto status = server->Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
  }
}

// Starts the server with SIGHUP already ignored, as nohup does. The server must respect that and
// not install its own shutdown for this signal, or it would stop when the terminal closes.
TEST(ServerStartTest, IgnoredSighupStaysIgnored) {
  auto server = Launch({.ignore_sighup = true});
  ASSERT_NE(server, nullptr);
  auto port = server->WaitListening();
  ASSERT_TRUE(port) << port.error().Text();
  server->Signal(SIGHUP);
  // A request answered after the signal shows that the server went on.
  auto response = Fetch(*port, {.target = "/api/v1/label/list"});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  // A zero timeout asks whether the process has ended without waiting, and an empty result means
  // that it is still running.
  EXPECT_FALSE(server->Wait(std::chrono::milliseconds(0)));
  // SIGTERM must still shut it down normally, so the ignored state applies to SIGHUP alone.
  server->Signal(SIGTERM);
  auto status = server->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(server->Stderr().find("SIGHUP"), std::string::npos);
}

// The counterpart of the production case: here SIGTERM keeps its default action, so the process is
// reported as killed by the signal instead of having exited with a status.
TEST(ServerStartTest, DevelopmentModeLeavesSignalsToTheSystem) {
  auto server = Launch({.env = {{"MODE", "dev"}}});
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->WaitListening());
  server->Signal(SIGTERM);
  auto status = server->Wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGTERM);
}

}  // namespace
}  // namespace folio::app
