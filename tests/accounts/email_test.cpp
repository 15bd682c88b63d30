/*
 * Sends mail through Email.SendEmail to a real SMTP server process on this machine and checks what
 * that server reports having received. The cases cover TLS from the first byte, the STARTTLS
 * upgrade, a plain connection, refused certificates and the switch that turns sending off. The
 * fixture creates two certificate authorities and trusts one through SSL_CERT_FILE; a case that
 * needs an untrusted server swaps in the other. The final test needs no server and reads the
 * configuration from environment variables.
 */
#include "accounts/email.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <filesystem>
#include <optional>

#include "accounts/template_renderer.hpp"
#include "support/scratch.hpp"
#include "support/scripted_smtp_peer.hpp"
#include "support/smtp_server_process.hpp"
#include "support/test_pki.hpp"
#include "support/text_shape.hpp"

namespace folio::accounts {
namespace {

using folio::testing::ScopedEnv;
using test_support::SmtpServerOptions;
using test_support::SmtpServerProcess;
using test_support::TestPki;

// The eight Chinese characters take 24 bytes, or 72 characters once written as =XX. With the
// encoding prefix and suffix that exceeds the 75 allowed in one encoded word, so this subject has
// to be split over several.
constexpr char kSubject[] = "验证你的电子邮件 / Verify your email";
constexpr char kLogin[] = "mailer@example.com";
constexpr char kPassword[] = "s3cret pass";

SmtpServerOptions Options(std::string mode, std::string auth = "", bool smtputf8 = false,
                          std::string bind = "127.0.0.1") {
  SmtpServerOptions options;
  options.mode = std::move(mode);
  options.auth = std::move(auth);
  options.smtputf8 = smtputf8;
  options.bind = std::move(bind);
  return options;
}

// A header line "\r\nDate: Mon, 02 Jan 2006 15:04:05 -0700\r\n" somewhere in `raw`.
bool HasDateLine(std::string_view raw) {
  constexpr std::string_view kDays = "Mon Tue Wed Thu Fri Sat Sun";
  constexpr std::string_view kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  constexpr std::string_view kOpen = "\r\nDate: ";
  constexpr std::string_view kShape = "???, ## ??? #### ##:##:## ~####\r\n";
  // A match of the wrong shape does not end the search; it goes on one character later, so another
  // Date line can still qualify.
  for (auto at = raw.find(kOpen); at != std::string_view::npos; at = raw.find(kOpen, at + 1)) {
    const std::string_view value = raw.substr(at + kOpen.size(), kShape.size());
    if (!folio::testing::HasShape(value, kShape)) continue;
    const std::string_view day = value.substr(0, 3);
    // In "Mon, 02 Jan 2006" the month starts at offset 8.
    const std::string_view month = value.substr(8, 3);
    // The names stand four characters apart, so a real one is found at a multiple of 4: "Tue" at
    // 4, but "ue " at 5. A name that is not found gives npos, whose remainder is 3, and is
    // rejected by the same test.
    if (kDays.find(day) % 4 == 0 && kMonths.find(month) % 4 == 0) return true;
  }
  return false;
}

// Drops a carriage return only when a line feed follows: "a\r\nb\rc" becomes "a\nb\rc". Mail
// travels with CRLF line ends while the texts sent here use LF, so bodies are compared after this
// step.
std::string Normalized(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

class EmailTest : public ::testing::Test {
 protected:
  // Makes the scratch directory and both authorities first, since the trust setting needs the path
  // of the CA file. From the second authority just the CA file is kept, as servers are started
  // with the first one's certificate.
  void SetUp() override {
    char pattern[] = "/tmp/folio-mail-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Result<TestPki> good = test_support::WriteTestPki(dir_, "good");
    Result<TestPki> other = test_support::WriteTestPki(dir_, "other");
    ASSERT_TRUE(good && other);
    pki_ = *good;
    other_ca_ = other->ca_file;
    trust_.emplace("SSL_CERT_FILE", pki_.ca_file);
  }
  // Puts the environment back before deleting the file that SSL_CERT_FILE points to.
  void TearDown() override {
    trust_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<SmtpServerProcess> StartServer(SmtpServerOptions options) {
    // Each server gets its own directory, mail1, mail2 and so on, so a test that starts several
    // does not count an earlier server's mail.
    options.maildir = dir_ + "/mail" + std::to_string(++servers_);
    std::filesystem::create_directory(options.maildir);
    if (options.mode != "plain") {
      options.cert_file = pki_.cert_file;
      options.key_file = pki_.key_file;
    }
    Result<std::unique_ptr<SmtpServerProcess>> server = SmtpServerProcess::Start(options);
    if (!server) {
      // The ASSERT macros return without a value and cannot be used in a function that returns
      // one. The failure is recorded here and the null pointer makes the caller's own assertion
      // stop the test.
      ADD_FAILURE() << server.error().Text();
      return nullptr;
    }
    return std::move(*server);
  }

  EmailConfig ConfigFor(const SmtpServerProcess& server, bool ssl) const {
    EmailConfig config;
    config.Enable = true;
    config.Username = kLogin;
    config.Password = kPassword;
    // The display name is there on purpose: the From header must keep it, while the envelope
    // sender must be the bare address.
    config.Address = "Folio <noreply@example.com>";
    config.Host = "localhost";
    config.Port = server.port();
    // True means TLS from the first byte. False starts in clear text, which the STARTTLS and plain
    // cases both use.
    config.SSL = ssl;
    return config;
  }

  std::string dir_;
  TestPki pki_;
  std::string other_ca_;
  std::optional<ScopedEnv> trust_;
  int servers_ = 0;
};

TEST_F(EmailTest, DeliversTheVerificationMailOverImplicitTls) {
  auto server = StartServer(Options("tls", std::string(kLogin) + ":" + kPassword));
  ASSERT_TRUE(server);
  Result<std::string> html = RenderTemplate("email/verification-code.tmpl",
                                            {{"Title", std::string("Folio")},
                                             {"Email", std::string("user@example.com")},
                                             {"Details", std::string("您正在注册 Folio 账号。")},
                                             {"VerifyCode", std::string("0a1b2c")},
                                             {"Expire", std::int64_t{10}}});
  ASSERT_TRUE(html);

  Result<void> sent =
      Email.SendEmail(ConfigFor(*server, true), "user@example.com", kSubject, *html, true);
  ASSERT_TRUE(sent) << sent.error().Text();

  const auto mails = server->Received();
  ASSERT_EQ(mails.size(), 1u);
  const boost::json::object meta = boost::json::parse(mails[0].meta_json).as_object();
  EXPECT_EQ(meta.at("login"), kLogin);
  EXPECT_EQ(meta.at("mail_from"), "noreply@example.com");
  EXPECT_EQ(meta.at("rcpt_tos"), boost::json::array({"user@example.com"}));
  // Compared as an ordered list, so a header that is added, missing or moved fails the test.
  EXPECT_EQ(meta.at("header_names"),
            boost::json::array({"Mime-Version", "Date", "From", "To", "Subject", "Content-Type",
                                "Content-Transfer-Encoding"}));
  EXPECT_EQ(meta.at("subject"), kSubject);
  EXPECT_EQ(meta.at("from"), "Folio <noreply@example.com>");
  EXPECT_EQ(meta.at("to"), "user@example.com");
  EXPECT_EQ(meta.at("content_type"), "text/html");
  EXPECT_EQ(meta.at("charset"), "utf-8");
  EXPECT_EQ(meta.at("transfer_encoding"), "quoted-printable");
  EXPECT_EQ(meta.at("defects"), boost::json::array());
  const std::string body(meta.at("body").as_string());
  // The server reports the body after undoing the quoted-printable coding, so equality shows that
  // the encoding lost nothing, non-ASCII text included.
  EXPECT_EQ(Normalized(body), *html);
  EXPECT_NE(body.find("<div class=\"code\">0a1b2c</div>"), std::string::npos);

  const std::string& raw = mails[0].raw;
  EXPECT_TRUE(HasDateLine(raw)) << raw;
  // The decoded subject was compared above; the raw text shows that it travelled in encoded words
  // and not as bare UTF-8.
  EXPECT_NE(raw.find("\r\nSubject: =?UTF-8?q?"), std::string::npos);
  std::size_t start = 0;
  // Measures each line without its CRLF against the MIME limit of 76. A first line of 76
  // characters has end - start = 76 and passes, and the next one starts at 78.
  for (std::size_t end; (end = raw.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(end - start, 76u) << raw.substr(start, end - start);
  }
}

TEST_F(EmailTest, UpgradesWithStartTlsBeforeAuthenticating) {
  // This server offers AUTH only once the connection is encrypted.
  auto server = StartServer(Options("starttls", std::string(kLogin) + ":" + kPassword));
  ASSERT_TRUE(server);
  // The connection begins unencrypted. Because the server withholds AUTH until then, the login it
  // reports below is proof that the upgrade came first.
  Result<void> sent =
      Email.SendEmail(ConfigFor(*server, false), "user@example.com", "Hello", "Hi there", false);
  ASSERT_TRUE(sent) << sent.error().Text();
  const auto mails = server->Received();
  ASSERT_EQ(mails.size(), 1u);
  const boost::json::object meta = boost::json::parse(mails[0].meta_json).as_object();
  EXPECT_EQ(meta.at("login"), kLogin);
  EXPECT_EQ(meta.at("content_type"), "text/plain");
  // The text was sent without a line end. SMTP message data consists of whole lines, so it arrives
  // with one added.
  EXPECT_EQ(Normalized(std::string(meta.at("body").as_string())), "Hi there\n");
}

TEST_F(EmailTest, PlainConnectionToThisMachineUsesPlainAndTheAdvertisedFlags) {
  auto server = StartServer(Options("plain", std::string(kLogin) + ":" + kPassword, true));
  ASSERT_TRUE(server);
  EmailConfig config = ConfigFor(*server, false);
  config.Host = "127.0.0.1";
  // The recipient's display name is not ASCII, so the To header has to be encoded and still read
  // back unchanged below.
  Result<void> sent = Email.SendEmail(config, "用户 <user@example.com>", "Hello", "<p>x</p>", true);
  ASSERT_TRUE(sent) << sent.error().Text();
  const auto mails = server->Received();
  ASSERT_EQ(mails.size(), 1u);
  const boost::json::object meta = boost::json::parse(mails[0].meta_json).as_object();
  EXPECT_EQ(meta.at("login"), kLogin);
  // Both options may be used in the MAIL command only because the server offers them; SMTPUTF8 was
  // switched on in the options above.
  EXPECT_EQ(meta.at("mail_options"), boost::json::array({"BODY=8BITMIME", "SMTPUTF8"}));
  EXPECT_EQ(meta.at("to"), "用户 <user@example.com>");
}

TEST_F(EmailTest, CertificatesAreChecked) {
  struct Case {
    const char* name;
    std::string mode;
    std::string bind;
    std::string host;
    bool wrong_ca;
    std::string error;
  } cases[] = {
      {"implicit TLS, unknown CA", "tls", "127.0.0.1", "localhost", true,
       "发送邮件失败: TLS handshake with localhost: certificate verify failed: unable to get local "
       "issuer certificate"},
      {"STARTTLS, unknown CA", "starttls", "127.0.0.1", "localhost", true,
       "发送邮件失败: TLS handshake with localhost: certificate verify failed: unable to get local "
       "issuer certificate"},
      {"certificate for another name", "tls", "127.0.0.2", "127.0.0.2", false,
       "发送邮件失败: TLS handshake with 127.0.0.2: certificate verify failed: IP address "
       "mismatch"},
      {"the right CA and name", "tls", "127.0.0.1", "127.0.0.1", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(Options(c.mode, "", false, c.bind));
    ASSERT_TRUE(server);
    // Overrides the fixture's trust setting for one round of the loop and gives it back at the end
    // of that round.
    std::optional<ScopedEnv> ca;
    if (c.wrong_ca) ca.emplace("SSL_CERT_FILE", other_ca_);
    EmailConfig config = ConfigFor(*server, c.mode == "tls");
    config.Host = c.host;
    // These servers are started without credentials, so no user name is given and the outcome
    // rests on the certificate.
    config.Username.clear();
    Result<void> sent = Email.SendEmail(config, "user@example.com", "Hello", "Hi", false);
    if (c.error.empty()) {
      EXPECT_TRUE(sent) << sent.error().Text();
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().Text(), c.error);
      // The handshake must fail before any mail is handed over, not just report an error
      // afterwards.
      EXPECT_TRUE(server->Received().empty());
    }
  }
}

TEST_F(EmailTest, DisabledSendingSucceedsWithoutAConnection) {
  // A peer that is ready to answer, with host, port and sender filled in below. Enable keeps its
  // default of false, so the empty transcript shows that this switch stopped the connection.
  test_support::ScriptedSmtpPeer peer({{test_support::Greet("220 peer")}});
  EmailConfig config;
  config.Host = "127.0.0.1";
  config.Port = peer.port();
  config.Address = "noreply@example.com";
  Result<void> sent = Email.SendEmail(config, "user@example.com", kSubject, "x", true);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(peer.Transcripts().empty());
}

TEST(EmailConfigTest, ReadsTheEnvironmentWithDefaults) {
  struct Case {
    const char* name;
    // Lists just the variables a case sets. An empty value counts as unset, "yes" does not enable
    // sending, and a port that is no number falls back to 587. SSL is on unless a false value
    // turns it off.
    std::vector<std::pair<std::string, std::string>> env;
    bool enable;
    std::string host;
    std::int64_t port;
    bool ssl;
  } cases[] = {
      {"nothing set", {}, false, "smtp.example.invalid", 587, true},
      {"empty values",
       {{"EMAIL_ENABLE", ""}, {"EMAIL_HOST", ""}, {"EMAIL_PORT", ""}, {"EMAIL_SSL", ""}},
       false,
       "smtp.example.invalid",
       587,
       true},
      {"enable yes", {{"EMAIL_ENABLE", "yes"}}, false, "smtp.example.invalid", 587, true},
      {"enable 1", {{"EMAIL_ENABLE", "1"}}, true, "smtp.example.invalid", 587, true},
      {"enable t", {{"EMAIL_ENABLE", "t"}}, true, "smtp.example.invalid", 587, true},
      {"enable T", {{"EMAIL_ENABLE", "T"}}, true, "smtp.example.invalid", 587, true},
      {"enable TRUE", {{"EMAIL_ENABLE", "TRUE"}}, true, "smtp.example.invalid", 587, true},
      {"enable true", {{"EMAIL_ENABLE", "true"}}, true, "smtp.example.invalid", 587, true},
      {"enable True", {{"EMAIL_ENABLE", "True"}}, true, "smtp.example.invalid", 587, true},
      {"port abc", {{"EMAIL_PORT", "abc"}}, false, "smtp.example.invalid", 587, true},
      {"port 465, ssl false",
       {{"EMAIL_PORT", "465"}, {"EMAIL_SSL", "false"}},
       false,
       "smtp.example.invalid",
       465,
       false},
      {"ssl 0", {{"EMAIL_SSL", "0"}}, false, "smtp.example.invalid", 587, false},
      {"host", {{"EMAIL_HOST", "mail.example.com"}}, false, "mail.example.com", 587, true},
  };
  // These are cleared before each case, so settings from the shell that runs the tests cannot
  // change a result.
  const char* keys[] = {"EMAIL_ENABLE", "EMAIL_USERNAME", "EMAIL_ADDRESS", "EMAIL_HOST",
                        "EMAIL_PORT",   "EMAIL_PASSWORD", "EMAIL_SSL"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* key : keys) env.push_back(std::make_unique<ScopedEnv>(key, std::nullopt));
    // Applied after the clearing, so a value from the case replaces the unset one.
    for (const auto& [key, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(key, value));
    const EmailConfig config = Email.GetEmailConfigFromEnv();
    EXPECT_EQ(config.Enable, c.enable);
    EXPECT_EQ(config.Host, c.host);
    EXPECT_EQ(config.Port, c.port);
    EXPECT_EQ(config.SSL, c.ssl);
  }
  // Checks the three text settings the table leaves out; they are taken over unchanged.
  ScopedEnv user("EMAIL_USERNAME", "u"), address("EMAIL_ADDRESS", "a@example.com"),
      password("EMAIL_PASSWORD", "p");
  const EmailConfig config = Email.GetEmailConfigFromEnv();
  EXPECT_EQ(config.Username, "u");
  EXPECT_EQ(config.Address, "a@example.com");
  EXPECT_EQ(config.Password, "p");
}

}  // namespace
}  // namespace folio::accounts
