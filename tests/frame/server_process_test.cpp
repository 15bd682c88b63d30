/*
 * Runs the test server as a child process, sends it signals and checks what clients and the parent
 * see: which requests are answered, how long the exit takes and with which code. A test connects
 * only after the server reports its port. Where a request must be running at the signal, the test
 * first waits for the line the handler logs.
 */
#include "support/server_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <string>
#include <vector>

#include "support/http_client.hpp"

namespace folio::frame {
namespace {

using folio::testing::Fetch;
using folio::testing::HttpConnection;
using folio::testing::HttpRequest;
using folio::testing::ServerProcess;

// The environment pairs set the child's pool size and shutdown wait. A failed start is recorded
// here and returned as null, so each caller checks the pointer before using it.
std::unique_ptr<ServerProcess> StartTestServer(
    std::vector<std::pair<std::string, std::string>> env) {
  auto process = ServerProcess::Start({.binary = FOLIO_FRAME_TEST_SERVER, .env = std::move(env)});
  EXPECT_TRUE(process) << process.error().Text();
  return process ? std::move(*process) : nullptr;
}

TEST(ServerProcessTest, SigtermLetsTheRequestInProgressFinishThenExits0) {
  auto server = StartTestServer({});
  ASSERT_NE(server, nullptr);
  auto port = server->WaitListening();
  ASSERT_TRUE(port) << port.error().Text();
  auto slow =
      std::async(std::launch::async, [p = *port] { return Fetch(p, {.target = "/slow?ms=1000"}); });
  // The handler logs this just before its sleep of 1000 ms, so the signal arrives while the
  // request is in progress.
  ASSERT_TRUE(server->WaitForStderr("slow request started"));
  server->Signal(SIGTERM);

  auto response = slow.get();
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->body, "slow done");
  auto status = server->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(server->Stderr().find("Received SIGTERM"), std::string::npos) << server->Stderr();
}

TEST(ServerProcessTest, SigtermAnswersEveryRequestWhoseBytesHadArrived) {
  // A pool of its own size, so that the slow requests fit the shutdown wait on any CPU count.
  auto server = StartTestServer({{"TEST_BLOCKING_THREADS", "64"}});
  ASSERT_NE(server, nullptr);
  auto port = server->WaitListening();
  ASSERT_TRUE(port) << port.error().Text();
  // Requests in every state at the signal: running, read but queued, in the socket unread, and
  // on connections the server has not accepted yet.
  constexpr int kConnections = 300;
  std::vector<HttpConnection> connections;
  for (int i = 0; i < kConnections; ++i) {
    auto connection = HttpConnection::Connect(*port);
    ASSERT_TRUE(connection) << connection.error().Text();
    // Every third request is slow, 100 of the 300. On 64 pool threads they need two rounds of 300
    // ms, about 600 ms in all, far less than the server's default wait of 5000 ms.
    std::string target = i % 3 == 0 ? "/slow?ms=300" : "/fast";
    // Sends without reading, so that all answers are still due when the signal goes out.
    ASSERT_TRUE(connection->Send(HttpRequest{.target = target}.Serialize()));
    connections.push_back(std::move(*connection));
  }
  server->Signal(SIGTERM);

  int answered = 0;
  // Each answer waits in its own connection, so reading them in order loses none. A failure does
  // not stop the loop, which names every connection that went without a 200.
  for (std::size_t i = 0; i < connections.size(); ++i) {
    auto response = connections[i].Read();
    if (response && response->status == 200) {
      ++answered;
    } else {
      ADD_FAILURE() << "connection " << i << ": "
                    << (response ? response->status_line : response.error().Text());
    }
  }
  EXPECT_EQ(answered, kConnections);
  auto status = server->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

// A wait of 300 ms meets a request of 20 seconds. The process must be gone within 5 seconds and
// still exit with 0, so an unfinished request does not count as a failed run. SIGINT is used here,
// which covers the second signal.
TEST(ServerProcessTest, ShutdownWaitsNoLongerThanItsBound) {
  auto server = StartTestServer({{"TEST_SHUTDOWN_WAIT_MS", "300"}});
  ASSERT_NE(server, nullptr);
  auto port = server->WaitListening();
  ASSERT_TRUE(port) << port.error().Text();
  auto slow = std::async(std::launch::async,
                         [p = *port] { return Fetch(p, {.target = "/slow?ms=20000"}); });
  ASSERT_TRUE(server->WaitForStderr("slow request started"));
  auto signalled = std::chrono::steady_clock::now();
  server->Signal(SIGINT);
  auto status = server->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  // The client's result is not checked, as its request was cut off; this only waits for its thread
  // to end.
  slow.wait();
}

}  // namespace
}  // namespace folio::frame
