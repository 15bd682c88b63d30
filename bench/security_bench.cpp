// Throughput of the security primitives on one core.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>

#include "security/jwt.hpp"
#include "security/password.hpp"
#include "security/random_strings.hpp"

namespace folio::security {
namespace {

// Times three operations: signing a token and verifying it again, generating a 64-character random
// string, and hashing a password. The token names no session, and signing and checking use the
// same fixed time, so its 24-hour life cannot run out however long the loop takes.
void BM_SignAndVerifyAccessToken(benchmark::State& state) {
  ::setenv("JWT_SECRET", "bench-secret-of-a-usual-length-0123456789", 1);
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto token = Jwt.NewClaims(42, "", false, std::chrono::hours(24), now).ToString();
    auto claims = Jwt.ParseJsonWebTokenWithoutState(*token, now);
    benchmark::DoNotOptimize(claims);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignAndVerifyAccessToken);

void BM_GenerateRandomString64(benchmark::State& state) {
  for (auto _ : state) {
    auto s = Strings.GenerateRandomString(64);
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateRandomString64);

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = Password.HashPassword("correct horse battery staple", "pepper");
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(state.iterations());
}
// Shown in milliseconds instead of the library's default nanoseconds.
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace folio::security
