#include "security/random_strings.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace folio::security {
namespace {

TEST(RandomStringsTest, LengthAndAlphabet) {
  struct Case {
    const char* name;
    std::int64_t length;
    std::string charset;
    std::string_view want_alphabet;
  } cases[] = {
      {"session key", 64, std::string(kDefaultCharset), kDefaultCharset},
      {"state", 32, std::string(kDefaultCharset), kDefaultCharset},
      {"verification code", 6, "0123456789abcdef", "0123456789abcdef"},
      {"empty charset means the default", 6, "", kDefaultCharset},
      {"zero length", 0, "", kDefaultCharset},
      {"one symbol", 10, "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Strings.GenerateRandomStringWithCharset(c.length, c.charset);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(static_cast<std::int64_t>(s->size()), c.length);
    EXPECT_EQ(s->find_first_not_of(c.want_alphabet), std::string::npos) << *s;
  }
  auto key = Strings.GenerateRandomString(64);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of(kDefaultCharset), std::string::npos);
  EXPECT_EQ(*Strings.GenerateRandomStringWithCharset(10, "x"), "xxxxxxxxxx");
  EXPECT_NE(*Strings.GenerateRandomString(64), *key);
  EXPECT_FALSE(Strings.GenerateRandomString(-1).ok());
}

// Upper tail of the chi-square distribution at p = 1e-6 (Wilson-Hilferty), so that a sound
// generator fails a check about once in a million.
double ChiSquareCritical(int df) {
  constexpr double kZ = 4.753;
  const double a = 2.0 / (9.0 * df);
  return df * std::pow(1.0 - a + kZ * std::sqrt(a), 3);
}

// Each position's byte frequencies against the charset's: every symbol is equally likely, so a
// byte that occurs m times in the charset has probability m / size. Modulo bias shows up here.
TEST(RandomStringsTest, SymbolsAreUniformAtEveryPosition) {
  std::string three_hundred;  // more symbols than a byte can index: bytes 0..43 occur twice
  for (int i = 0; i < 300; ++i) three_hundred += static_cast<char>(i % 256);
  std::string two_hundred;  // 256 % 200 rejects most draws
  for (int i = 0; i < 200; ++i) two_hundred += static_cast<char>(i);
  struct Case {
    const char* name;
    std::string charset;
  } cases[] = {
      {"default alphabet", std::string(kDefaultCharset)},
      {"hex digits", "0123456789abcdef"},
      {"three symbols", "abc"},
      {"200 symbols", two_hundred},
      {"300 symbols", three_hundred},
  };
  constexpr int kLength = 16;
  constexpr int kDraws = 30000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<double, 256> weight{};
    for (char ch : c.charset) weight[static_cast<unsigned char>(ch)] += 1.0 / c.charset.size();
    std::vector<std::array<int, 256>> counts(kLength);
    for (auto& row : counts) row.fill(0);
    for (int d = 0; d < kDraws; ++d) {
      auto s = Strings.GenerateRandomStringWithCharset(kLength, c.charset);
      ASSERT_TRUE(s.ok());
      for (int i = 0; i < kLength; ++i) ++counts[i][static_cast<unsigned char>((*s)[i])];
    }
    int symbols = 0;
    for (double w : weight) symbols += w > 0 ? 1 : 0;
    const double critical = ChiSquareCritical(symbols - 1);
    for (int i = 0; i < kLength; ++i) {
      SCOPED_TRACE(i);
      double chi = 0;
      for (int b = 0; b < 256; ++b) {
        if (weight[b] == 0) {
          EXPECT_EQ(counts[i][b], 0);
          continue;
        }
        const double expected = weight[b] * kDraws;
        chi += (counts[i][b] - expected) * (counts[i][b] - expected) / expected;
      }
      EXPECT_LT(chi, critical);
    }
  }
}

}  // namespace
}  // namespace folio::security
