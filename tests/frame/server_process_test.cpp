#include "support/server_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "support/http_client.hpp"

namespace folio::frame {
namespace {

using folio::testing::Fetch;
using folio::testing::ServerProcess;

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
  slow.wait();
}

}  // namespace
}  // namespace folio::frame
