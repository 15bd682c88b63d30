/*
 * Tests captcha checking at two levels against a fake verifier that records the requests it gets.
 * The lower level calls Captcha directly and covers the settings, the form that is posted and how
 * a reply is judged. The upper level builds a gate with UseCaptcha and passes a request through
 * RunGate, which reports whether the next handler ran, what was answered and what was logged.
 * Environment variables and the standard output descriptors belong to the whole process, so the
 * tests rely on running one at a time within it.
 */
#include "frame/captcha.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "frame/env.hpp"
#include "frame/log.hpp"
#include "support/fake_captcha_verifier.hpp"
#include "support/scratch.hpp"

namespace folio::frame {
namespace {

using testing::FakeCaptchaVerifier;
using testing::FakeReply;
using testing::FdCapture;
using testing::JsonReply;
using testing::MakeReply;

// What one call wrote to standard output and standard error.
struct Output {
  std::string out;
  std::string err;
};

// Both captures are in place before f runs and are read while still in scope; they are destroyed
// only after the returned Output has been built.
template <typename F>
Output Capturing(F&& f) {
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  f();
  return {out.Text(), err.Text()};
}

CaptchaConfig Config(const FakeCaptchaVerifier& verifier, std::string type = "hcaptcha") {
  return CaptchaConfig{.Type = std::move(type),
                       .SiteSecret = "site",
                       .SecretKey = verifier.Secret(),
                       .VerifyUrl = verifier.VerifyUrl()};
}

// Caps the whole call at one second, so that cases with a stalled verifier end soon.
HttpOptions Short() {
  HttpOptions o;
  o.total_timeout = std::chrono::seconds(1);
  return o;
}

// The log line's "level=… msg=…" part, as the plain log writes it.
std::string LogLine(std::string_view level, std::string_view msg) {
  // The newline pins the end of the line, so a caller can match with ends_with and ignore whatever
  // precedes the level.
  return "level=" + std::string(level) + " msg=" + log::QuoteValue(msg) + "\n";
}

// The type is not checked at this stage: "hCaptcha" is kept here and refused only when a
// verification is attempted.
TEST(CaptchaTest, SettingsComeFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* type;
    std::string want_type;
  } cases[] = {
      {"unset", nullptr, "disable"},
      {"empty", "", "disable"},
      {"kept as written", "hCaptcha", "hCaptcha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null type stands for an absent variable, which setenv cannot express; the empty string is
    // a separate case with the same result.
    if (c.type) {
      ::setenv("CAPTCHA_TYPE", c.type, 1);
    } else {
      ::unsetenv("CAPTCHA_TYPE");
    }
    ::setenv("CAPTCHA_SITE_SECRET", "site", 1);
    ::setenv("CAPTCHA_SECRET_KEY", "key", 1);
    ::setenv("CAPTCHA_VERIFY_URL", "http://127.0.0.1:1/v", 1);
    CaptchaConfig got = Captcha.GetCaptchaConfigFromEnv();
    EXPECT_EQ(got.Type, c.want_type);
    EXPECT_EQ(got.SiteSecret, "site");
    EXPECT_EQ(got.SecretKey, "key");
    EXPECT_EQ(got.VerifyUrl, "http://127.0.0.1:1/v");
  }
  // The environment outlives the test, so these settings would otherwise carry over into later
  // ones.
  for (const char* v :
       {"CAPTCHA_TYPE", "CAPTCHA_SITE_SECRET", "CAPTCHA_SECRET_KEY", "CAPTCHA_VERIFY_URL"}) {
    ::unsetenv(v);
  }
}

// The three types post the same two form fields. The comparison covers the whole form, so the site
// secret must not appear in it.
TEST(CaptchaTest, VerificationPostsSecretAndResponse) {
  for (const char* type : {"hcaptcha", "recaptcha", "turnstile"}) {
    SCOPED_TRACE(type);
    FakeCaptchaVerifier verifier;
    // The space in the token brings form encoding into the check: the posted field must decode
    // back to "good token".
    verifier.Accept("good token");
    Result<bool> ok = false;
    Output o = Capturing([&] { ok = Captcha.VerifyCaptcha(Config(verifier, type), "good token"); });
    ASSERT_TRUE(ok.ok()) << ok.error().Text();
    EXPECT_TRUE(*ok);
    // The decoded reply is printed as one line with its keys in name order, so it can be compared
    // exactly.
    EXPECT_EQ(o.out, "map[challenge_ts:2025-07-22T04:45:05Z hostname:localhost success:true]\n");
    auto sent = verifier.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[0].Form(),
              (FormFields{{"response", "good token"}, {"secret", verifier.Secret()}}));
  }
}

// Three outcomes are kept apart: success, a refusal (an ok result holding false) and an error. The
// string "true" prints the same line as the boolean but is refused. A 400 or 500 status is a
// refusal with nothing printed, while malformed JSON, a non-object, XML, an oversized body or no
// answer is an error.
TEST(CaptchaTest, ReplyRules) {
  struct Case {
    const char* name;
    FakeReply reply;
    bool success;
    std::string debug_line;  // empty: nothing on standard output
    bool error = false;
  } cases[] = {
      {"boolean true", JsonReply(200, R"({"success":true})"), true, "map[success:true]\n"},
      {"refused", JsonReply(200, R"({"success":false,"error-codes":["invalid-input-response"]})"),
       false, "map[error-codes:[invalid-input-response] success:false]\n"},
      {"string true", JsonReply(200, R"({"success":"true"})"), false, "map[success:true]\n"},
      {"number 1", JsonReply(200, R"({"success":1})"), false, "map[success:1]\n"},
      {"no member", JsonReply(200, "{}"), false, "map[]\n"},
      {"members in name order, nested",
       JsonReply(200, R"({"z":1,"success":true,"a":{"c":[1,"x\ny",null],"b":false}})"), true,
       "map[a:map[b:false c:[1 x\\x0ay <nil>]] success:true z:1]\n"},
      {"problem+json is JSON", MakeReply(200, "application/problem+json", R"({"success":true})"),
       true, "map[success:true]\n"},
      {"not declared JSON", MakeReply(200, "text/plain", R"({"success":true})"), false, "map[]\n"},
      {"3xx is not decoded", JsonReply(304, R"({"success":true})"), false, "map[]\n"},
      {"500", JsonReply(500, R"({"success":true})"), false, ""},
      {"400", MakeReply(400, "text/plain", "bad"), false, ""},
      {"malformed JSON", JsonReply(200, R"({"success":)"), false, "", true},
      {"JSON array", JsonReply(200, "[true]"), false, "", true},
      {"JSON null", JsonReply(200, "null"), false, "", true},
      {"XML", MakeReply(200, "application/xml", "<success>true</success>"), false, "", true},
      {"huge body", JsonReply(200, std::string(2 << 20, ' ')), false, "", true},
      {"never answers", testing::StalledReply(), false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCaptchaVerifier verifier;
    verifier.SetReply(c.reply);
    Result<bool> ok = false;
    Output o = Capturing([&] { ok = Captcha.VerifyCaptcha(Config(verifier), "t", Short()); });
    EXPECT_EQ(o.out, c.debug_line);
    // On a mismatch the result may hold either a value or an error, so the text is taken only when
    // there is an error.
    ASSERT_EQ(ok.ok(), !c.error) << (ok.ok() ? "" : ok.error().Text());
    if (ok.ok()) {
      EXPECT_EQ(*ok, c.success);
    }
  }
}

TEST(CaptchaTest, DisabledAndUnknownTypesMakeNoCall) {
  FakeCaptchaVerifier verifier;
  // Each result starts as the opposite of what is expected, so a call that assigned nothing could
  // not pass.
  Result<bool> disabled = false;
  Result<bool> unknown = true;
  Output o = Capturing([&] {
    disabled = Captcha.VerifyCaptcha(Config(verifier, "disable"), "");
    // Type names are case-sensitive: "hcaptcha" is accepted elsewhere, while this spelling fails
    // before any request is sent.
    unknown = Captcha.VerifyCaptcha(Config(verifier, "hCaptcha"), "t");
  });
  ASSERT_TRUE(disabled.ok());
  EXPECT_TRUE(*disabled);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "invalid captcha type: hCaptcha");
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(verifier.Requests().empty());
}

// One request through the gate and a handler that records whether it ran.
struct GateRun {
  bool handler_ran = false;
  int status = 0;
  std::string body;
  Output output;
};

// Runs the gate and then a marker handler on a fresh Context. handler_ran stays false if the gate
// stops the chain. The caller has already built the gate, so the captured output comes from the
// request alone.
GateRun RunGate(const Handler& gate, std::vector<Context::HeaderField> headers) {
  GateRun run;
  HandlerChain chain = {gate, [&](Context&) { run.handler_ran = true; }};
  Context c;
  c.Reset("POST", "/api/v1/user/login", std::move(headers), "{}");
  run.output = Capturing([&] { c.Run(&chain); });
  run.status = c.Status();
  run.body = c.ResponseBody();
  return run;
}

// A token that is refused gives 403, and a check that ends in an error gives 500; the two bodies
// differ only in the status.
constexpr std::string_view k403 =
    R"({"data":null,"message":"Captcha verification failed","status":403})";
constexpr std::string_view k500 =
    R"({"data":null,"message":"Captcha verification failed","status":500})";

class CaptchaGateTest : public ::testing::Test {
 protected:
  // TearDown also runs after a failed assertion, so a pass-code set by one test does not reach the
  // next.
  void TearDown() override { ::unsetenv("CAPTCHA_DEV_PASSCODE"); }
  // Google Test builds a new fixture for each test, but the rows of one table share this verifier.
  FakeCaptchaVerifier verifier_;
};

// A missing header is not refused up front: the empty token goes to the verifier, hence one
// request. A verifier that answers 500 counts as a refusal, with 403 and a warning, while an
// unsupported type is an error, with 500 and no request.
TEST_F(CaptchaGateTest, AdmitsOrRefuses) {
  struct Case {
    const char* name;
    std::string type;
    std::vector<Context::HeaderField> headers;
    // Without a fixed reply the fake verifier judges the token itself.
    std::optional<FakeReply> reply;
    bool admitted;
    std::string_view body;  // empty when admitted
    std::string log;        // exact log line tail, or empty for none
    std::size_t requests;
  } cases[] = {
      {"disabled", "disable", {}, std::nullopt, true, "", "", 0},
      {"accepted token", "hcaptcha", {{"X-Captcha-Token", "good"}}, std::nullopt, true, "", "", 1},
      {"header name in any case",
       "turnstile",
       {{"x-captcha-token", "good"}},
       std::nullopt,
       true,
       "",
       "",
       1},
      {"refused token",
       "hcaptcha",
       {{"X-Captcha-Token", "bad"}},
       std::nullopt,
       false,
       k403,
       LogLine("warning", "Captcha verification failed for token:bad"),
       1},
      {"missing header sends the empty token",
       "recaptcha",
       {},
       std::nullopt,
       false,
       k403,
       LogLine("warning", "Captcha verification failed for token:"),
       1},
      {"service answers 500",
       "hcaptcha",
       {{"X-Captcha-Token", "good"}},
       MakeReply(500, "text/plain", "down"),
       false,
       k403,
       LogLine("warning", "Captcha verification failed for token:good"),
       1},
      {"capitalised type",
       "hCaptcha",
       {{"X-Captcha-Token", "good"}},
       std::nullopt,
       false,
       k500,
       LogLine("error", "Captcha verification error:invalid captcha type: hCaptcha"),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests left from earlier rows would spoil the count checked at the end of this one.
    verifier_.Server().ClearRequests();
    verifier_.SetReply(c.reply);
    // The refused rows do not depend on "good" being unknown: they use another token, no header, a
    // fixed reply or a type that is never sent.
    if (c.admitted && c.requests > 0) verifier_.Accept("good");
    GateRun run = RunGate(UseCaptcha(Config(verifier_, c.type), Short()), c.headers);
    EXPECT_EQ(run.handler_ran, c.admitted);
    EXPECT_EQ(run.body, c.body);
    if (!c.admitted) {
      // The status is derived from the expected body, so a row states only one of them.
      EXPECT_EQ(run.status, c.body == k403 ? 403 : 500);
    }
    if (c.log.empty()) {
      EXPECT_EQ(run.output.err, "");
    } else {
      EXPECT_TRUE(run.output.err.ends_with(c.log)) << run.output.err;
      // One newline means that the line matched above is the whole log output of the request.
      EXPECT_EQ(std::count(run.output.err.begin(), run.output.err.end(), '\n'), 1);
    }
    EXPECT_EQ(verifier_.Requests().size(), c.requests);
  }
}

TEST_F(CaptchaGateTest, FailedCallIsAnErrorAnswer) {
  std::string gone_url;
  {
    // The inner scope destroys this verifier and keeps only its URL, so the first config points at
    // a server that is gone.
    FakeCaptchaVerifier gone;
    gone_url = gone.VerifyUrl();
  }
  // The fixture's verifier stays up but does not answer, so the second config runs into the
  // one-second limit.
  verifier_.SetReply(testing::StalledReply());
  CaptchaConfig unreachable = Config(verifier_);
  unreachable.VerifyUrl = gone_url;
  for (const CaptchaConfig& config : {unreachable, Config(verifier_)}) {
    SCOPED_TRACE(config.VerifyUrl);
    GateRun run = RunGate(UseCaptcha(config, Short()), {{"X-Captcha-Token", "t"}});
    EXPECT_FALSE(run.handler_ran);
    EXPECT_EQ(run.status, 500);
    EXPECT_EQ(run.body, k500);
    // Only the start of the message is matched, up to the URL; the cause that follows is left
    // open.
    EXPECT_NE(run.output.err.find("level=error msg=\"Captcha verification error:POST " +
                                  config.VerifyUrl + ": "),
              std::string::npos)
        << run.output.err;
  }
}

// The pass-code counts only in development mode and only on a full match: "let-me-i" fails against
// "let-me-in". An empty pass-code opens nothing, even when the header is empty too.
TEST_F(CaptchaGateTest, DevelopmentPassCode) {
  struct Case {
    const char* name;
    bool dev;
    const char* passcode;
    std::string header;
    bool bypass;
  } cases[] = {
      {"dev, matching", true, "let-me-in", "let-me-in", true},
      {"dev, other token", true, "let-me-in", "let-me-i", false},
      {"dev, no pass-code and empty header", true, "", "", false},
      {"production, matching", false, "let-me-in", "let-me-in", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    verifier_.Server().ClearRequests();
    const Mode mode = c.dev ? Mode::kDevelopment : Mode::kProduction;
    ::setenv("CAPTCHA_DEV_PASSCODE", c.passcode, 1);
    // An invalid type shows that a matching pass-code skips verification altogether.
    GateRun bad_type = RunGate(UseCaptcha(Config(verifier_, "invalid"), Short(), mode),
                               {{"X-Captcha-Token", c.header}});
    EXPECT_EQ(bad_type.handler_ran, c.bypass);
    // No token is accepted in this test, so with a valid type the handler can run only through the
    // pass-code.
    GateRun real =
        RunGate(UseCaptcha(Config(verifier_), Short(), mode), {{"X-Captcha-Token", c.header}});
    EXPECT_EQ(real.handler_ran, c.bypass);
    // The invalid type makes no call, so the single request in the rows without a bypass comes
    // from the second gate.
    EXPECT_EQ(verifier_.Requests().size(), c.bypass ? 0u : 1u);
    if (c.bypass) {
      // A bypass writes neither a log line nor a decoded reply.
      EXPECT_EQ(bad_type.output.err + real.output.err, "");
      EXPECT_EQ(bad_type.output.out + real.output.out, "");
    }
  }
}

TEST_F(CaptchaGateTest, SettingsAreReadWhenTheGateIsMade) {
  ::setenv("CAPTCHA_TYPE", "hcaptcha", 1);
  ::setenv("CAPTCHA_SECRET_KEY", verifier_.Secret().c_str(), 1);
  ::setenv("CAPTCHA_VERIFY_URL", verifier_.VerifyUrl().c_str(), 1);
  // The gate keeps the values present at this point. Had it read them per request, "disable" would
  // admit without a call, or "changed" would be posted as the secret.
  Handler gate = UseCaptcha();
  ::setenv("CAPTCHA_TYPE", "disable", 1);
  ::setenv("CAPTCHA_SECRET_KEY", "changed", 1);
  verifier_.Accept("good");
  GateRun run = RunGate(gate, {{"X-Captcha-Token", "good"}});
  EXPECT_TRUE(run.handler_ran);
  // Admission alone would not prove the point, since a disabled gate admits too; the recorded
  // request does, and the check also guards the index below.
  ASSERT_EQ(verifier_.Requests().size(), 1u);
  EXPECT_EQ(verifier_.Requests()[0].FormValue("secret"), verifier_.Secret());
  for (const char* v : {"CAPTCHA_TYPE", "CAPTCHA_SECRET_KEY", "CAPTCHA_VERIFY_URL"}) {
    ::unsetenv(v);
  }
}

}  // namespace
}  // namespace folio::frame
