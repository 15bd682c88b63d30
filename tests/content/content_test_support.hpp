// folio-server on a fresh database for the content suites, with two signed-in accounts: "ada",
// an admin (her role set in the database, as an operator would), and "bob", a plain user.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts_test_support.hpp"
#include "frame/result.hpp"
#include "persistence/value.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace folio::content_test {

using accounts_test::Engine;
using accounts_test::TempDir;
using testing::HttpResponse;

enum class Who { kAnonymous, kUser, kAdmin };

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "Sqlite" : "Postgres";
}

class ContentServer {
 public:
  // `before_start` runs on the open database before the server first sees it.
  static Result<std::unique_ptr<ContentServer>> Start(
      Engine engine, const std::string& dir,
      const std::function<Result<void>()>& before_start = {});
  ~ContentServer();

  HttpResponse Send(std::string method, std::string target, std::string body = "",
                    Who who = Who::kAnonymous, testing::HeaderList headers = {}) const;
  // The `data` member of the answer's envelope (null when it is not JSON).
  static boost::json::value Data(const HttpResponse& response);

  // A statement on the database from this process (bound parameters).
  Result<void> Exec(std::string_view sql, std::vector<persistence::Value> params = {}) const;
  // The first column of each row, which must be text (CAST others).
  Result<std::vector<std::string>> Column(std::string_view sql,
                                          std::vector<persistence::Value> params = {}) const;

  std::uint16_t port() const { return port_; }
  std::uint64_t admin_id() const { return admin_id_; }
  const testing::ServerProcess& process() const { return *process_; }

 private:
  ContentServer() = default;
  std::unique_ptr<accounts_test::TestDatabase> db_;
  std::unique_ptr<testing::ServerProcess> process_;
  std::uint16_t port_ = 0;
  std::string admin_cookies_;
  std::string user_cookies_;
  std::uint64_t admin_id_ = 0;
};

}  // namespace folio::content_test
