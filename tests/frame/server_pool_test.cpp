/*
 * Starts a real server on a loopback port and checks how its loop threads and its blocking pool
 * share the work. Handlers park in a Gate and so keep pool threads busy for as long as a test
 * needs. Meanwhile the test sends other requests, fills the queue or shuts the server down. Parked
 * requests answer only after the gate opens, so a test opens it before it collects their futures.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/http_server.hpp"
#include "frame/metrics.hpp"
#include "support/http_client.hpp"

namespace folio::frame {
namespace {

using folio::testing::Fetch;
using folio::testing::HttpConnection;
using folio::testing::HttpResponse;

// Handlers that block until the test opens the gate (or a safety timeout passes).
class Gate {
 public:
  // The handler counts itself in before it waits, so WaitForWaiting can tell that it has really
  // arrived. The wait releases the mutex, which lets further handlers in.
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    // One condition variable serves both sides: this call wakes the test in WaitForWaiting, and
    // Open wakes the parked handlers. With mixed waiters, notify_one could wake the wrong one.
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
    --waiting_;
  }
  // The gate is never closed again, so a handler that arrives later passes without waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns false if fewer than n handlers have arrived after 20 seconds.
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

class ServerPoolTest : public ::testing::Test {
 protected:
  void StartServer(ServerOptions options) {
    // Port 0 lets the system pick a free port, which is why the real one is read back after Start
    // has succeeded.
    options.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(std::move(options));
    RouteGroup root = server_->Routes().Group("");
    root.GET("/block", [this](Context& c) {
      gate_.Pass();
      c.AppendBody("unblocked");
    });
    root.GET("/fast", [](Context& c) { c.AppendBody("fast"); });
    // Starts on the loop and hands itself to the pool before it blocks; the gate before it
    // runs on both.
    root.OnLoop()
        .Group("", {[this](Context& c) {
                 ++gate_runs_;
                 c.SetValue("seen", true);
               }})
        .GET("/offload", [this](Context& c) {
          // On the loop this is true and the handler must return at once, since parking there
          // would stop the loop. On the pool it is false and the handler goes on to block.
          if (c.Offload()) return;
          gate_.Pass();
          // "seen" comes from the gate handler of the same run, so "lost" would mean that the
          // rerun skipped the gate.
          c.AppendBody(c.Value<bool>("seen") ? "offloaded" : "lost");
        });
    root.OnLoop().GET("/loop", [](Context& c) { c.AppendBody("loop"); });
    ASSERT_TRUE(server_->Start());
    port_ = server_->Port();
  }

  // Starts `n` requests to /block on their own connections and waits until all are inside the
  // handler.
  std::vector<std::future<folio::Result<HttpResponse>>> Block(int n,
                                                              std::string target = "/block") {
    std::vector<std::future<folio::Result<HttpResponse>>> out;
    // Handlers already parked are counted in: after Block(2), a Block(2, "/offload") waits for 4,
    // not for the 2 that are there already.
    const int waiting = gate_.Waiting() + n;
    for (int i = 0; i < n; ++i) {
      out.push_back(std::async(std::launch::async,
                               [port = port_, target] { return Fetch(port, {.target = target}); }));
    }
    EXPECT_TRUE(gate_.WaitForWaiting(waiting));
    return out;
  }

  // Declared before server_ and therefore destroyed after it, so handlers that still run while the
  // server is torn down find a live gate.
  Gate gate_;
  std::atomic<int> gate_runs_{0};
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerPoolTest, BlockedChainsDoNotHoldUpOtherRequests) {
  // Four of the eight pool threads get parked, two by /block and two by /offload, which leaves
  // four for the requests below.
  StartServer({.loops = 2, .blocking_threads = 8});
  auto blocked = Block(2);
  auto offloaded = Block(2, "/offload");

  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Even clients use the pool through /fast, odd ones stay on the loop through /loop. The
        // body must equal the path without its slash. Four clients with 25 requests each make 100
        // answers.
        std::string target = t % 2 == 0 ? "/fast" : "/loop";
        auto response = Fetch(port_, {.target = target});
        if (response && response->body == target.substr(1)) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  // All hundred were answered while every blocked chain was still waiting.
  EXPECT_EQ(answered.load(), 100);
  EXPECT_EQ(gate_.Waiting(), 4);
  // Two loops and eight pool threads, and none added for the load.
  EXPECT_EQ(server_->ThreadCount(), 10u);

  gate_.Open();
  for (auto& f : blocked) {
    auto response = f.get();
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->body, "unblocked");
  }
  for (auto& f : offloaded) {
    auto response = f.get();
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->body, "offloaded");
  }
  // Each offloaded chain ran its gate on the loop, then again on the pool.
  EXPECT_EQ(gate_runs_.load(), 4);
}

TEST_F(ServerPoolTest, FullPoolQueuesThenAnswers503WithoutGrowing) {
  // Three pool threads are parked by two /block and one /offload, and the queue of 2 is filled by
  // two /fast requests. The next chain that needs the pool has no place left.
  StartServer({.loops = 2, .blocking_threads = 3, .blocking_queue = 2});
  // The default metrics are not tied to this server and may already hold refusals, so the test
  // compares the difference.
  const std::uint64_t refused_before = metrics::Default().Route("GET", "/fast").Answers(503);
  auto blocked = Block(2);
  auto offloaded = Block(1, "/offload");
  std::vector<std::future<folio::Result<HttpResponse>>> queued;
  for (int i = 0; i < 2; ++i) {
    queued.push_back(std::async(std::launch::async,
                                [port = port_] { return Fetch(port, {.target = "/fast"}); }));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The queued requests are sent from other threads, so the test polls until both have arrived.
  // The ASSERT after the loop catches a deadline that passed.
  while (server_->WaitingChains() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server_->WaitingChains(), 2u);

  // The two are refused at different points: /fast needs the pool from the start, while /offload
  // first runs on a loop and is refused when it asks for the pool. The client must see the same
  // answer.
  for (std::string target : {"/fast", "/offload"}) {
    SCOPED_TRACE(target);
    auto refused = Fetch(port_, {.target = target});
    ASSERT_TRUE(refused) << refused.error().Text();
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->Header("Retry-After"), "1");
    EXPECT_EQ(refused->body, R"({"data":null,"message":"service unavailable","status":503})");
  }
  // A refusal counts under its route.
  EXPECT_EQ(metrics::Default().Route("GET", "/fast").Answers(503), refused_before + 1);
  // Chains that never block are still served, and no thread was added.
  auto loop = Fetch(port_, {.target = "/loop"});
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->body, "loop");
  // Two loops and three pool threads; neither the queue nor the refusals started another.
  EXPECT_EQ(server_->ThreadCount(), 5u);

  gate_.Open();
  // Pointers, because a braced list of the vectors would have to copy them, and futures cannot be
  // copied.
  for (auto* group : {&blocked, &offloaded, &queued}) {
    for (auto& f : *group) {
      auto response = f.get();
      ASSERT_TRUE(response) << response.error().Text();
      EXPECT_EQ(response->status, 200);
    }
  }
}

TEST_F(ServerPoolTest, ShutdownClosesIdleConnectionsAndLetsRequestsFinish) {
  StartServer({.loops = 2});
  auto idle = HttpConnection::Connect(port_);
  ASSERT_TRUE(idle);
  // A complete exchange first, so the connection is known to the server and idle when the shutdown
  // begins.
  ASSERT_TRUE(idle->RoundTrip({.target = "/fast"}));
  auto blocked = Block(1);

  // Shutdown waits for the parked request, so it runs on a thread of its own while this one checks
  // the idle connection and then opens the gate.
  auto shutdown =
      std::async(std::launch::async, [&] { return server_->Shutdown(std::chrono::seconds(10)); });
  EXPECT_TRUE(idle->WaitClosed(std::chrono::seconds(5)));
  // A new connection may be refused or may still be set up; in the second case it must get no
  // answer.
  if (auto late = HttpConnection::Connect(port_)) {
    EXPECT_FALSE(late->RoundTrip({.target = "/fast"}));
  }

  gate_.Open();
  auto response = blocked[0].get();
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->body, "unblocked");
  // An answer finished during shutdown tells the client not to reuse the connection.
  EXPECT_EQ(response->Header("Connection"), "close");
  EXPECT_TRUE(shutdown.get());
}

TEST_F(ServerPoolTest, ShutdownGivesUpAfterItsWait) {
  StartServer({.loops = 2});
  auto blocked = Block(1);
  auto started = std::chrono::steady_clock::now();
  // The request is still parked after 200 ms, so Shutdown must report false. The limit of 5
  // seconds lies well below the 20 seconds after which the gate lets go by itself.
  EXPECT_FALSE(server_->Shutdown(std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  gate_.Open();
  // Only waits for the client to end; whether it still got an answer is left open.
  blocked[0].wait();
}

}  // namespace
}  // namespace folio::frame
