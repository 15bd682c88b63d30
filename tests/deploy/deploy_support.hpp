// Pieces of the deployment tests: a folio-server instance started as a child process with the
// settings of a deployment, the JSON of an answer, and query values of an address.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/result.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace folio::deploy_test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

inline constexpr char kJwtSecret[] = "deploy-test-jwt-secret";
inline constexpr char kPasswordSalt[] = "deploy-test-salt";

class Instance {
 public:
  // Starts folio-server with `env` (plus the JWT secret and password salt every instance
  // shares) and waits until it listens.
  static Result<std::unique_ptr<Instance>> Start(const EnvList& env);

  std::uint16_t port() const { return port_; }
  testing::ServerProcess& process() { return *process_; }

  // The answer; a failed exchange is a test failure and gives an empty response.
  testing::HttpResponse Send(const testing::HttpRequest& request) const;
  testing::HttpResponse Get(std::string target, std::string cookies = "") const;
  testing::HttpResponse PostJson(std::string target, std::string body,
                                 std::string cookies = "") const;

 private:
  Instance() = default;
  std::unique_ptr<testing::ServerProcess> process_;
  std::uint16_t port_ = 0;
};

// The answer's body as JSON; null when it does not parse.
boost::json::value BodyJson(const testing::HttpResponse& response);

// The decoded value of query parameter `key` in `url`; nullopt when absent.
std::optional<std::string> QueryValue(std::string_view url, std::string_view key);

// "token=…; refresh_token=…" from the Set-Cookie headers of a sign-in answer.
std::string SignInCookies(const testing::HttpResponse& response);

}  // namespace folio::deploy_test
