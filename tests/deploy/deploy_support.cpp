/*
 * Starts a server process for the deployment tests, sends it requests and picks values out of the
 * answers. Instance::Start launches the process, waits for its port and keeps both; Get and
 * PostJson build a request and pass it to Send, which uses that port. BodyJson, QueryValue and
 * SignInCookies work only on their arguments.
 */
#include "deploy_support.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "accounts_test_support.hpp"
#include "frame/form_encoding.hpp"

namespace folio::deploy_test {

Result<std::unique_ptr<Instance>> Instance::Start(const EnvList& env) {
  EnvList all = env;
  all.insert(all.end(), {{"JWT_SECRET", kJwtSecret}, {"PASSWORD_SALT", kPasswordSalt}});
  auto process = testing::ServerProcess::Start({.binary = FOLIO_SERVER_BINARY, .env = all});
  if (!process) return process.error();
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Instance> instance(new Instance());
  instance->process_ = std::move(*process);
  auto port = instance->process_->WaitListening();
  if (!port) return port.error();
  instance->port_ = *port;
  return instance;
}

testing::HttpResponse Instance::Send(const testing::HttpRequest& request) const {
  auto response = testing::Fetch(port_, request);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // good response.
  EXPECT_TRUE(response.ok()) << request.method << " " << request.target << ": "
                             << response.error().Text();
  return response ? *response : testing::HttpResponse{};
}

testing::HttpResponse Instance::Get(std::string target, std::string cookies) const {
  testing::HttpRequest request{.method = "GET", .target = std::move(target)};
  if (!cookies.empty()) request.headers.emplace_back("Cookie", std::move(cookies));
  return Send(request);
}

testing::HttpResponse Instance::PostJson(std::string target, std::string body,
                                         std::string cookies) const {
  return Send(
      accounts_test::JsonRequest("POST", std::move(target), std::move(body), std::move(cookies)));
}

boost::json::value BodyJson(const testing::HttpResponse& response) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(response.body, ec);
  // Callers that go on to use at() on this null get an exception, which fails their test.
  if (ec) return nullptr;
  return value;
}

std::optional<std::string> QueryValue(std::string_view url, std::string_view key) {
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(question + 1);
  // Without a fragment, find gives npos and substr keeps the whole query; "a=1#top" becomes "a=1".
  query = query.substr(0, query.find('#'));
  for (const auto& [k, v] : frame::DecodeForm(query)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string SignInCookies(const testing::HttpResponse& response) {
  // A cookie missing from the answer leaves its name with an empty value.
  return "token=" + accounts_test::SetCookieValue(response, "token").value_or("") +
         "; refresh_token=" + accounts_test::SetCookieValue(response, "refresh_token").value_or("");
}

}  // namespace folio::deploy_test
