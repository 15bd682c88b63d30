/*
 * Checks the life of an email verification code: how it is stored, matched, replaced, timed out,
 * dropped after wrong guesses and mailed. The first fixture works with sending off, so the cases
 * ask the service for a code and read it back from the key-value store under the prefix plus the
 * address. The second fixture adds a local SMTP server process and compares what arrives there
 * with the stored code. Both rely on process-wide state, the store and the environment, which is
 * why the order of the fixture members matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "accounts/user_service.hpp"
#include "accounts_test_support.hpp"
#include "frame/service_error.hpp"
#include "security/kv_store.hpp"
#include "support/process_state_scope.hpp"
#include "support/smtp_server_process.hpp"
#include "support/text_shape.hpp"

namespace folio::accounts {
namespace {

using accounts_test::AdvanceStoreClock;
using accounts_test::ScopedEnv;
using accounts_test::TempDir;

constexpr UserService kService{};

// A failed read and an absent key both come back as nullopt, so a case that expects a missing code
// cannot tell the two apart.
std::optional<std::string> StoredCode(const std::string& email) {
  auto value = security::KV.GetInstance().Get(kEmailVerificationCodePrefix + email);
  if (!value) return std::nullopt;
  return *value;
}

// The code the service stores for `email` (sending switched off).
std::string RequestCode(const std::string& email) {
  auto resp = kService.RequestVerifyEmail({email});
  EXPECT_TRUE(resp.ok());
  return StoredCode(email).value_or("");
}

// "ok" when the check passes, else the answer's status and message.
std::string Check(const std::string& email, const std::string& code) {
  // Folds the result into one string so that the tables can compare it directly: a ServiceError
  // with code 403 becomes "403 " plus its message, the form kInvalid has. An error of another kind
  // gets the prefix "plain error: " and so cannot be mistaken for a refusal.
  auto checked = kService.verifyEmail(email, code);
  if (checked) return "ok";
  auto service_error = checked.error().Find<frame::ServiceError>();
  if (!service_error) return "plain error: " + checked.error().Text();
  return std::to_string(service_error->Code) + " " + service_error->Message;
}

// Gives a guess of the right length that is sure to differ: "000000" for any code but "000000"
// itself, which gets "111111".
std::string Wrong(const std::string& code) { return code == "000000" ? "111111" : "000000"; }

constexpr char kInvalid[] = "403 Invalid email verification code";

class VerificationTest : public ::testing::Test {
 protected:
  // First, so that it outlives everything the case installs.
  folio::testing::ScopedProcessState process_state_;

  // Runs after the members are built, so process_state_ is already in place when the store is
  // installed.
  void SetUp() override { ASSERT_TRUE(accounts_test::InstallTestStore()); }
  ScopedEnv email_enable_{"EMAIL_ENABLE", std::nullopt};
};

TEST_F(VerificationTest, RequestStoresASixDigitHexCode) {
  auto resp = kService.RequestVerifyEmail({"ann@example.com"});
  ASSERT_TRUE(resp.ok());
  EXPECT_TRUE(resp->Success);
  auto code = StoredCode("ann@example.com");
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(testing::HasShape(*code, "%%%%%%")) << *code;
  EXPECT_EQ(Check("ann@example.com", *code), "ok");
}

TEST_F(VerificationTest, MatchingRules) {
  const std::string code = RequestCode("Case@example.com");
  std::string upper = code;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and char may be signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string email;
    std::string code;
    std::string want;
  } cases[] = {
      {"the code", "Case@example.com", code, "ok"},
      {"matches again", "Case@example.com", code, "ok"},
      {"address case differs", "case@example.com", code, kInvalid},
      {"address with a blank", " Case@example.com", code, kInvalid},
      {"empty code", "Case@example.com", "", kInvalid},
      {"code with a suffix", "Case@example.com", code + "0", kInvalid},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Check(tc.email, tc.code), tc.want);
  }
  // A code made of digits alone, such as 123456, is its own upper case and would rightly match, so
  // the refusal is expected only when the two differ.
  if (upper != code) {
    EXPECT_EQ(Check("Case@example.com", upper), kInvalid);
  }
  // The right code still matches here because this address has had at most three wrong checks: the
  // empty code, the suffix and the upper case. The fifth would have dropped it.
  EXPECT_EQ(Check("Case@example.com", code), "ok");
}

TEST_F(VerificationTest, NewRequestReplacesTheCodeAndItsLifetime) {
  const std::string first = RequestCode("replace@example.com");
  AdvanceStoreClock(300);
  // Two requests may draw the same code by chance. Asking again until they differ keeps the next
  // check honest, as an equal first code would match.
  std::string second = RequestCode("replace@example.com");
  while (second == first) second = RequestCode("replace@example.com");
  EXPECT_EQ(Check("replace@example.com", first), kInvalid);
  // The second code is now exactly 600 seconds old and still matches; one second later it is gone.
  // Had the request kept the lifetime of the first code, it would have ended 300 seconds after the
  // replacement.
  AdvanceStoreClock(600);
  EXPECT_EQ(Check("replace@example.com", second), "ok");
  AdvanceStoreClock(1);
  EXPECT_EQ(Check("replace@example.com", second), kInvalid);
}

TEST_F(VerificationTest, CodesForOtherAddressesAreSeparate) {
  const std::string a = RequestCode("a@example.com");
  const std::string b = RequestCode("A@example.com");
  EXPECT_EQ(Check("a@example.com", a), "ok");
  EXPECT_EQ(Check("A@example.com", b), "ok");
}

TEST_F(VerificationTest, WrongChecksDropTheCode) {
  struct Case {
    const char* name;
    int wrong_before;
    bool right_matches;
  } cases[] = {
      {"four wrong checks leave the code", 4, true},
      {"the fifth wrong check drops it", 5, false},
      {"more wrong checks keep it dropped", 7, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh address per case (guess0, guess1, guess2) keeps the wrong checks of one case out of
    // the count of the next.
    const std::string email = "guess" + std::to_string(n++) + "@example.com";
    const std::string code = RequestCode(email);
    for (int i = 0; i < tc.wrong_before; ++i) EXPECT_EQ(Check(email, Wrong(code)), kInvalid);
    EXPECT_EQ(Check(email, code), tc.right_matches ? "ok" : kInvalid);
    // Looks at the store as well as the answer: a dropped code is removed, not merely refused.
    EXPECT_EQ(StoredCode(email).has_value(), tc.right_matches);
  }
}

TEST_F(VerificationTest, MatchingChecksDoNotUseUpWrongOnes) {
  const std::string code = RequestCode("mixed@example.com");
  // Four rounds make 4 wrong and 12 right checks. If right checks counted too, the code would go
  // in the second round; if they reset the count, the fifth wrong check after the loop would not
  // drop it.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Check("mixed@example.com", Wrong(code)), kInvalid);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(Check("mixed@example.com", code), "ok");
  }
  EXPECT_EQ(Check("mixed@example.com", Wrong(code)), kInvalid);
  EXPECT_EQ(Check("mixed@example.com", code), kInvalid);
}

TEST_F(VerificationTest, ANewCodeStartsWithNoWrongChecks) {
  const std::string first = RequestCode("again@example.com");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Check("again@example.com", Wrong(first)), kInvalid);
  const std::string second = RequestCode("again@example.com");
  // Four more wrong checks after the five above: with a count carried over from the first code,
  // the second would already be dropped here.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Check("again@example.com", Wrong(second)), kInvalid);
  EXPECT_EQ(Check("again@example.com", second), "ok");
}

TEST_F(VerificationTest, SendingOffStoresTheCodeWithoutAnyConnection) {
  // A port that nobody listens on: a connection attempt would fail the request.
  ScopedEnv host("EMAIL_HOST", "127.0.0.1");
  ScopedEnv port("EMAIL_PORT", "1");
  // None of these values switches sending on; the mail fixture below uses "true".
  for (const char* value : {"", "yes", "false"}) {
    SCOPED_TRACE(value);
    ScopedEnv enable("EMAIL_ENABLE", value);
    auto resp = kService.RequestVerifyEmail({"off@example.com"});
    ASSERT_TRUE(resp.ok());
    EXPECT_TRUE(StoredCode("off@example.com").has_value());
  }
}

class VerificationMailTest : public VerificationTest {
 protected:
  void SetUp() override {
    VerificationTest::SetUp();
    test_support::SmtpServerOptions options;
    options.mode = "plain";
    options.maildir = maildir_.path();
    auto smtp = test_support::SmtpServerProcess::Start(options);
    ASSERT_TRUE(smtp.ok()) << smtp.error().Text();
    smtp_ = std::move(*smtp);
    // The port is known only once the server has started, so this variable is set here and not by
    // a member initializer like the others.
    port_ = std::make_unique<ScopedEnv>("EMAIL_PORT", std::to_string(smtp_->port()));
  }

  // Members are destroyed in reverse order, so the server process object goes before the directory
  // it delivers into.
  TempDir maildir_;
  std::unique_ptr<test_support::SmtpServerProcess> smtp_;
  // Members of the base class are built first, so this "true" takes the place of the setting that
  // email_enable_ made.
  ScopedEnv enable_{"EMAIL_ENABLE", "true"};
  ScopedEnv host_{"EMAIL_HOST", "127.0.0.1"};
  ScopedEnv ssl_{"EMAIL_SSL", "false"};
  ScopedEnv from_{"EMAIL_ADDRESS", "folio@example.com"};
  std::unique_ptr<ScopedEnv> port_;
};

TEST_F(VerificationMailTest, MailCarriesTheStoredCode) {
  auto resp = kService.RequestVerifyEmail({"reader@example.com"});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  auto mails = smtp_->Received();
  ASSERT_EQ(mails.size(), 1u);
  auto code = accounts_test::CodeFromMailMeta(mails[0].meta_json);
  ASSERT_TRUE(code.has_value()) << mails[0].meta_json;
  EXPECT_EQ(code, StoredCode("reader@example.com"));
  EXPECT_EQ(Check("reader@example.com", *code), "ok");

  const std::string& meta = mails[0].meta_json;
  EXPECT_NE(meta.find(R"("rcpt_tos": ["reader@example.com"])"), std::string::npos) << meta;
  EXPECT_NE(meta.find(R"("content_type": "text/html")"), std::string::npos) << meta;
  // The metadata is JSON with non-ASCII text escaped, so the search is for a literal backslash and
  // uff0c, the full-width comma, not for the character's bytes.
  EXPECT_NE(meta.find("reader@example.com\\uff0c"), std::string::npos) << meta;
  EXPECT_NE(meta.find("<strong>10</strong>"), std::string::npos) << meta;
  EXPECT_NE(meta.find("Folio"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"subject\": \"\\u9a8c\\u8bc1\\u4f60\\u7684\\u7535\\u5b50\\u90ae\\u4ef6 / "
                      "Verify your email\""),
            std::string::npos)
      << meta;
}

// A server without SMTPUTF8 cannot take a non-ASCII local part: the send stops before MAIL FROM
// with the reason logged, and the code stays stored.
TEST_F(VerificationMailTest, UnsendableAddressAnswers500AndKeepsTheCode) {
  const std::string address = "j\xc3\xb6s\xc3\xa9@example.com";
  // Set up before the request, as the reason for the failure is found in the log and not in the
  // answer, which says just "internal server error".
  accounts_test::StderrCapture err;
  auto resp = kService.RequestVerifyEmail({address});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(frame::errs::AsServiceError(resp.error())->Code, 500);
  EXPECT_EQ(frame::errs::AsServiceError(resp.error())->Message, "internal server error");
  EXPECT_TRUE(StoredCode(address).has_value());
  EXPECT_TRUE(smtp_->Received().empty());
  const std::string log = err.Text();
  EXPECT_NE(log.find("Failed to send mail"), std::string::npos) << log;
  EXPECT_NE(log.find("does not offer SMTPUTF8"), std::string::npos) << log;
}

// The same server takes an internationalised domain as its A-label.
TEST_F(VerificationMailTest, AnInternationalDomainIsSentAsItsALabel) {
  // The literal is split after \xbc because a hex escape takes in all hex digits that follow, and
  // the c of "cher" is one.
  auto resp =
      kService.RequestVerifyEmail({"reader@b\xc3\xbc"
                                   "cher.example"});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  auto mails = smtp_->Received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].meta_json.find(R"("rcpt_tos": ["reader@xn--bcher-kva.example"])"),
            std::string::npos)
      << mails[0].meta_json;
}

// Only a bare address gets a code; a display-name form is refused before anything is stored.
TEST_F(VerificationMailTest, AnAddressThatIsNotBareIsRefusedWithoutACode) {
  for (const char* address : {"J\xc3\xb6s\xc3\xa9 <jose@example.org>", "not an address", ""}) {
    SCOPED_TRACE(address);
    auto resp = kService.RequestVerifyEmail({address});
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(frame::errs::AsServiceError(resp.error())->Code, 400);
    EXPECT_FALSE(StoredCode(address).has_value());
  }
  // Checked once after the loop: none of the three refused addresses led to a mail.
  EXPECT_TRUE(smtp_->Received().empty());
}

}  // namespace
}  // namespace folio::accounts
