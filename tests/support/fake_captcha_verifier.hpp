// A local captcha verification service for tests, on a FakeHttpServer. It answers POST at the
// paths of hCaptcha (/siteverify), reCAPTCHA (/recaptcha/api/siteverify) and Turnstile
// (/turnstile/v0/siteverify) as those services do: a form with "secret" and "response"; a token
// added with Accept() verifies once ({"success":true,…}); anything else gets
// {"success":false,"error-codes":[…]}. SetReply replaces every answer (status, content type,
// body, stall). Point CAPTCHA_VERIFY_URL at VerifyUrl(); Requests() holds what was posted.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "support/fake_http_server.hpp"

namespace folio::testing {

class FakeCaptchaVerifier {
 public:
  explicit FakeCaptchaVerifier(std::string secret = "fake-captcha-secret");

  FakeHttpServer& Server() { return server_; }
  std::string VerifyUrl() const { return server_.BaseUrl() + "/siteverify"; }
  const std::string& Secret() const { return secret_; }

  // A token that verifies once.
  void Accept(std::string token);
  // A fixed answer to every verification; nullopt restores the service's behaviour.
  void SetReply(std::optional<FakeReply> reply);

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  FakeReply Verify(const RecordedRequest& r);

  const std::string secret_;
  mutable std::mutex mu_;
  std::set<std::string> accepted_;
  std::optional<FakeReply> reply_;
  FakeHttpServer server_;  // last: its threads stop before the state above goes away
};

}  // namespace folio::testing
