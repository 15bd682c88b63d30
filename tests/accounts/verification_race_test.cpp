/*
 * Sets 32 threads racing with a wrong verification code for one address, to show that failures
 * arriving together still add up and drop the code. The code is read straight from the key-value
 * store, and after the race even the right one is refused. A second request for the same address
 * must then give a code that matches.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "accounts/user_service.hpp"
#include "accounts_test_support.hpp"
#include "security/kv_store.hpp"

namespace folio::accounts {
namespace {

constexpr UserService kService{};

// Wrong guesses racing each other still drop the code, and a new code starts clean.
TEST(VerificationRaceTest, ParallelWrongGuessesDropTheCode) {
  accounts_test::ScopedEnv email("EMAIL_ENABLE", std::nullopt);
  constexpr int kGuessers = 32;
  const std::string address = "race@example.com";
  ASSERT_TRUE(kService.RequestVerifyEmail({address}).ok());
  auto stored = security::KV.GetInstance().Get(kEmailVerificationCodePrefix + address);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  const std::string code = **stored;
  const std::string wrong = code == "000000" ? "111111" : "000000";

  // A start gate: each thread adds itself and yields until all 32 have arrived, so that the checks
  // overlap instead of running one after another.
  std::atomic<int> ready{0};
  std::atomic<int> matched{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.emplace_back([&] {
      ready++;
      while (ready.load() < kGuessers) std::this_thread::yield();
      if (kService.verifyEmail(address, wrong).ok()) matched++;
    });
  }
  for (auto& t : guessers) t.join();
  EXPECT_EQ(matched.load(), 0);
  EXPECT_FALSE(kService.verifyEmail(address, code).ok());

  // A new code is usable again.
  ASSERT_TRUE(kService.RequestVerifyEmail({address}).ok());
  stored = security::KV.GetInstance().Get(kEmailVerificationCodePrefix + address);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_TRUE(kService.verifyEmail(address, **stored).ok());
}

}  // namespace
}  // namespace folio::accounts
