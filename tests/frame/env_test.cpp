#include "frame/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>
#include <optional>

namespace folio::frame {
namespace {

constexpr const char* kKey = "FOLIO_TEST_SETTING";

void SetOrUnset(const std::optional<std::string>& v) {
  if (v) {
    ::setenv(kKey, v->c_str(), 1);
  } else {
    ::unsetenv(kKey);
  }
}

TEST(EnvTest, GetFallsBackOnlyWhenEmpty) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {"unset", std::nullopt, "dflt"},
      {"empty", "", "dflt"},
      {"blank is a value", " ", " "},
      {"value", "9000", "9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetOrUnset(c.value);
    EXPECT_EQ(Env.Get(kKey, "dflt"), c.want);
  }
  ::unsetenv(kKey);
  EXPECT_EQ(Env.Get(kKey), "");
}

TEST(EnvTest, GetAsIntParsesStrictDecimal) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::int64_t with_default;  // default 7
    std::int64_t without_default;
  } cases[] = {
      {"unset", std::nullopt, 7, 0},
      {"empty", "", 7, 0},
      {"plus sign", "+42", 42, 42},
      {"minus", "-5", -5, -5},
      {"zero", "0", 0, 0},
      {"leading zeros", "007", 7, 7},
      {"inner space", "1 000", 7, 0},
      {"leading space", " 1", 7, 0},
      {"hex prefix", "0x10", 7, 0},
      {"underscore", "1_000", 7, 0},
      {"letters", "abc", 7, 0},
      {"sign only", "-", 7, 0},
      {"max", "9223372036854775807", kMax, kMax},
      {"min", "-9223372036854775808", kMin, kMin},
      {"above max", "9223372036854775808", 7, kMax},
      {"below min", "-9223372036854775809", 7, kMin},
      {"huge", "+99999999999999999999999", 7, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetOrUnset(c.value);
    EXPECT_EQ(Env.GetAsInt(kKey, 7), c.with_default);
    EXPECT_EQ(Env.GetAsInt(kKey), c.without_default);
  }
  ::unsetenv(kKey);
}

TEST(EnvTest, GetAsBoolAcceptsExactWordsOnly) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> want;  // nullopt: the default
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
      {"yes", std::nullopt},
      {"on", std::nullopt},
      {" true", std::nullopt},
      {"tRUE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    SetOrUnset(c.value);
    EXPECT_EQ(Env.GetAsBool(kKey, true), c.want.value_or(true));
    EXPECT_EQ(Env.GetAsBool(kKey, false), c.want.value_or(false));
  }
  ::unsetenv(kKey);
}

}  // namespace
}  // namespace folio::frame
