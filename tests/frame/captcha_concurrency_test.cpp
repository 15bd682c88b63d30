/*
 * Sends 64 requests from sixteen threads through one captcha gate and checks that the admissions
 * and the fake verifier's recorded requests both come to 64.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "frame/captcha.hpp"
#include "support/fake_captcha_verifier.hpp"

namespace folio::frame {
namespace {

// One gate shared by many request threads, each verification on a client of its own.
TEST(CaptchaConcurrencyTest, SharedGateVerifiesInParallel) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 4;
  testing::FakeCaptchaVerifier verifier;
  // The tokens, token-0 to token-63, are all registered before the first thread starts.
  for (int i = 0; i < kThreads * kPerThread; ++i) verifier.Accept("token-" + std::to_string(i));
  Handler gate = UseCaptcha(CaptchaConfig{.Type = "hcaptcha",
                                          .SiteSecret = "",
                                          .SecretKey = verifier.Secret(),
                                          .VerifyUrl = verifier.VerifyUrl()},
                            HttpOptions{});
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        HandlerChain chain = {gate, [&](Context&) { admitted.fetch_add(1); }};
        Context c;
        // Thread t sends tokens t * 4 to t * 4 + 3, so no two requests share one; thread 2 sends
        // token-8 to token-11.
        c.Reset("POST", "/api/v1/user/login",
                {{"X-Captcha-Token", "token-" + std::to_string(t * kPerThread + i)}}, "{}");
        c.Run(&chain);
      }
    });
  }
  // Joining comes before the counts are read and before the locals captured by reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), kThreads * kPerThread);
  EXPECT_EQ(verifier.Requests().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace folio::frame
