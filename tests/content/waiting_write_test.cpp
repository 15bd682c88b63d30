// Gated requests run on the event loops until their first step that may wait: a write waiting
// for the database's lock holds a blocking thread, never a loop, so gated requests that only
// read are answered meanwhile.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "content_test_support.hpp"

namespace folio::content_test {
namespace {

// The folio_blocking_pool_busy gauge of the server's metrics (the metrics request may count
// itself); -1 when unreadable.
int BusyBlockingThreads(const ContentServer& server) {
  const HttpResponse r = server.Send("GET", "/metrics");
  static constexpr std::string_view kName = "\nfolio_blocking_pool_busy ";
  const auto at = r.body.find(kName);
  if (r.status != 200 || at == std::string::npos) return -1;
  return std::atoi(r.body.c_str() + at + kName.size());
}

TEST(WaitingWriteTest, DelaysNoGatedRead) {
  TempDir dir;
  auto started = ContentServer::Start(Engine::kSqlite, dir.path());
  ASSERT_TRUE(started) << started.error().Text();
  const ContentServer& server = **started;
  auto file = server.Column("SELECT file FROM pragma_database_list WHERE name = 'main'");
  ASSERT_TRUE(file && file->size() == 1) << (file ? "no file" : file.error().Text());

  // Bob's session has its use recorded now (a write), not while the lock is held.
  ASSERT_EQ(server.Send("GET", "/api/v1/user/sessions", "", Who::kUser).status, 200);

  // Another process holds the write lock, as folio-admin or a backup would.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file->front().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  constexpr int kWrites = 3;
  std::vector<std::future<HttpResponse>> writes;
  for (int i = 0; i < kWrites; ++i) {
    writes.push_back(std::async(std::launch::async, [&server, i] {
      return server.Send("POST", "/api/v1/post/p",
                         R"({"title":"Held )" + std::to_string(i) + R"(","status":"published"})",
                         Who::kAdmin);
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (BusyBlockingThreads(server) < kWrites && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(BusyBlockingThreads(server), kWrites);

  // More connections than loops, so that every loop serves some.
  const int readers = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  struct Read {
    const char* method;
    const char* target;
    const char* body;
    int status;
  };
  const Read reads[] = {
      {"POST", "/api/v1/post/p", R"({"title":"not mine"})", 403},  // not an admin
      {"GET", "/api/v1/user/sessions", "", 200},
      {"PUT", "/api/v1/user/password", "{}", 400},
  };
  std::vector<std::future<int>> answered;
  for (int i = 0; i < readers; ++i) {
    const Read& read = reads[static_cast<std::size_t>(i) % std::size(reads)];
    answered.push_back(std::async(std::launch::async, [&server, &read] {
      const HttpResponse r = server.Send(read.method, read.target, read.body, Who::kUser);
      return r.status == read.status ? 0 : r.status;
    }));
  }
  for (auto& f : answered) EXPECT_EQ(f.get(), 0);
  // Every read was answered while every write still waited.
  for (auto& f : writes) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }

  ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  for (auto& f : writes) {
    const HttpResponse r = f.get();
    EXPECT_EQ(r.status, 201) << r.body;
  }
}

}  // namespace
}  // namespace folio::content_test
