#include "support/fake_captcha_verifier.hpp"

#include <boost/json.hpp>

namespace folio::testing {
namespace {

FakeReply Refusal(std::string_view code) {
  boost::json::object body{{"success", false}, {"error-codes", boost::json::array{code}}};
  return JsonReply(200, boost::json::serialize(body));
}

}  // namespace

FakeCaptchaVerifier::FakeCaptchaVerifier(std::string secret) : secret_(std::move(secret)) {
  for (const char* path :
       {"/siteverify", "/recaptcha/api/siteverify", "/turnstile/v0/siteverify"}) {
    server_.Handle("POST", path, [this](const RecordedRequest& r) { return Verify(r); });
  }
}

void FakeCaptchaVerifier::Accept(std::string token) {
  std::lock_guard lock(mu_);
  accepted_.insert(std::move(token));
}

void FakeCaptchaVerifier::SetReply(std::optional<FakeReply> reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

FakeReply FakeCaptchaVerifier::Verify(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  if (reply_) return *reply_;
  std::string secret = r.FormValue("secret");
  std::string response = r.FormValue("response");
  if (secret.empty()) return Refusal("missing-input-secret");
  if (secret != secret_) return Refusal("invalid-input-secret");
  if (response.empty()) return Refusal("missing-input-response");
  auto it = accepted_.find(response);
  if (it == accepted_.end()) return Refusal("invalid-input-response");
  accepted_.erase(it);
  boost::json::object body{
      {"success", true}, {"challenge_ts", "2025-07-22T04:45:05Z"}, {"hostname", "localhost"}};
  return JsonReply(200, boost::json::serialize(body));
}

}  // namespace folio::testing
