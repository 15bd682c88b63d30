/*
 * Exercises chained errors and the holder of a value or an error. Wrapping puts a new text in
 * front of the cause and keeps the cause reachable, so both identity checks and payload lookups
 * work through several layers.
 */
#include "frame/result.hpp"

#include <gtest/gtest.h>

namespace folio {
namespace {

struct Payload {
  int code;
};

TEST(ResultTest, WrappedErrorsKeepTheirCause) {
  const Error sentinel("record not found");
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", sentinel));
  EXPECT_EQ(wrapped.Text(), "outer: inner: record not found");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error("record not found")));  // identity, not text
  ASSERT_TRUE(wrapped.Cause().has_value());
  EXPECT_EQ(wrapped.Cause()->Text(), "inner: record not found");
}

TEST(ResultTest, PayloadIsFoundThroughTheChain) {
  Error e = Error::WithPayload("409", std::make_shared<const Payload>(Payload{409}));
  Error outer = Error::Wrap("ctx", e);
  // The payload sits one layer below outer, so a hit shows that the search follows causes. A chain
  // without such a payload gives null.
  ASSERT_NE(outer.Find<Payload>(), nullptr);
  EXPECT_EQ(outer.Find<Payload>()->code, 409);
  EXPECT_EQ(Error("plain").Find<Payload>(), nullptr);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = Error("no");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "no");
  Result<void> done = Ok();
  EXPECT_TRUE(done.ok());
}

}  // namespace
}  // namespace folio
