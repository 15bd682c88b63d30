// folio-server as the readers' tests meet it: started on SQLite or PostgreSQL with chosen
// settings, accounts registered over HTTP (an admin made so in the database, as folio-admin
// does), posts and pages written through the routes, and SQL for what no route can do (such as
// moving a comment's time back).
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accounts_test_support.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace folio::content_test {

using EnvList = std::vector<std::pair<std::string, std::string>>;
using testing::Engine;

struct Reply {
  int status = 0;
  std::string body;
  boost::json::value json;  // the parsed body; null when it is not JSON
  testing::HttpResponse raw;
};

class Site {
 public:
  // A fresh database on `engine` and a server on it; check Up().
  Site(Engine engine, EnvList env = {});
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  bool Up() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  Reply Send(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& cookies = "", const testing::HeaderList& headers = {}) const;

  // Registers `name` and returns its cookie header; Admin also gives it the admin role.
  std::string User(const std::string& name);
  std::string Admin(const std::string& name);
  std::uint64_t UserID(const std::string& name) const;

  // Creates a post (or page) through the route as `admin`; returns its id (0 on failure).
  std::uint64_t CreatePost(const std::string& admin, const boost::json::object& fields);
  std::uint64_t CreatePage(const std::string& admin, const boost::json::object& fields);

  // An SQL expression of the engine for the time `ago` before now.
  std::string Ago(std::chrono::seconds ago) const;

  // Runs one statement on the server's database.
  void Sql(const std::string& sql) const;
  std::int64_t Count(const std::string& sql) const;

  // Stops the server and starts it again on the same database with `env` added.
  bool Restart(EnvList env);

 private:
  bool StartServer(const EnvList& extra);

  std::unique_ptr<accounts_test::TempDir> dir_;
  std::unique_ptr<accounts_test::TestDatabase> db_;
  std::unique_ptr<testing::ServerProcess> process_;
  Engine engine_;
  EnvList base_env_;
  std::uint16_t port_ = 0;
};

// Test names of the engines for parameterised suites.
std::string EngineName(Engine engine);

}  // namespace folio::content_test
