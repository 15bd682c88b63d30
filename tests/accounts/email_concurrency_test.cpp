/*
 * Starts one TLS mail server and has six threads send two mails each to it at the same time. Each
 * mail has its own numbered body, so collecting the received bodies in a set shows losses,
 * duplicates and mixed-up texts alike.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "accounts/email.hpp"
#include "support/smtp_server_process.hpp"
#include "support/test_pki.hpp"

namespace folio::accounts {
namespace {

// Mails sent from many threads at once share nothing: each one arrives, with its own body.
TEST(EmailConcurrencyTest, ParallelSendsAllArrive) {
  char pattern[] = "/tmp/folio-mail-test-XXXXXX";
  // mkdtemp replaces the X characters in the array itself, so the name is copied out afterwards.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  Result<test_support::TestPki> pki = test_support::WriteTestPki(dir, "ca");
  ASSERT_TRUE(pki);
  ::setenv("SSL_CERT_FILE", pki->ca_file.c_str(), 1);
  std::filesystem::create_directory(dir + "/mail");
  test_support::SmtpServerOptions options;
  options.mode = "tls";
  options.cert_file = pki->cert_file;
  options.key_file = pki->key_file;
  options.maildir = dir + "/mail";
  auto server = test_support::SmtpServerProcess::Start(options);
  ASSERT_TRUE(server) << server.error().Text();

  EmailConfig config;
  config.Enable = true;
  config.Address = "noreply@example.com";
  config.Host = "localhost";
  config.Port = (*server)->port();
  constexpr int kThreads = 6;
  constexpr int kEach = 2;
  // Sized up front with one slot per thread. Each thread writes to its own slot, so no lock is
  // needed.
  std::vector<std::string> errors(kThreads);
  // The trusted CA file is already in the environment at this point; changing the environment
  // while these threads may read it would be a race.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Numbers run from 0 to 11 without a repeat: thread 5 with i = 1 sends "mail 11".
        const std::string body = "mail " + std::to_string(t * kEach + i);
        Result<void> sent = Email.SendEmail(config, "user@example.com", "验证", body, false);
        if (!sent) errors[t] = sent.error().Text();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");

  std::set<std::string> bodies;
  for (const auto& mail : (*server)->Received()) {
    // The first blank line ends the headers; adding 4 steps over its two line breaks to the body.
    bodies.insert(mail.raw.substr(mail.raw.find("\r\n\r\n") + 4));
  }
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kThreads * kEach));
  // Stops the server before its mail directory and certificate files are removed.
  server->reset();
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace folio::accounts
