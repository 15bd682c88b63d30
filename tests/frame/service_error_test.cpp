/*
 * Checks the record that carries a status code and a message inside the general error type. The
 * tests cover how its text is built, how it is found again below further wrapping, and that the
 * shared errors are single instances. An error without such a record is read as a 500.
 */
#include "frame/service_error.hpp"

#include <gtest/gtest.h>

namespace folio::frame {
namespace {

TEST(ServiceErrorTest, TextIsMessageAndCause) {
  folio::Error plain = errs::New(409, "Username or email already exists");
  EXPECT_EQ(plain.Text(), "Username or email already exists");
  folio::Error wrapped = errs::New(409, "Username or email already exists", folio::Error("dup"));
  EXPECT_EQ(wrapped.Text(), "Username or email already exists: dup");
  // The record gives the same text as the error around it, and keeps the cause apart in Err.
  EXPECT_EQ(errs::AsServiceError(wrapped)->Error(), "Username or email already exists: dup");
  ASSERT_TRUE(errs::AsServiceError(wrapped)->Err.has_value());
  EXPECT_EQ(errs::AsServiceError(wrapped)->Err->Text(), "dup");
}

// Code and message come from the record itself, so the text added by wrapping, such as "Failed to
// register", does not appear in Message. With no record in the chain, the original text is
// replaced too: "boom" becomes "internal server error".
TEST(ServiceErrorTest, AsServiceErrorSearchesTheChain) {
  folio::Error cause("constraint failed");
  folio::Error service = errs::New(409, "conflict", cause);
  struct Case {
    const char* name;
    folio::Error error;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {"the record itself", service, 409, "conflict"},
      {"wrapped once", folio::Error::Wrap("Failed to register", service), 409, "conflict"},
      {"wrapped twice",
       folio::Error::Wrap("outer", folio::Error::Wrap("Failed to register", service)), 409,
       "conflict"},
      {"a plain error", folio::Error("boom"), 500, "internal server error"},
      {"a plain error wrapping a plain one", folio::Error::Wrap("x", cause), 500,
       "internal server error"},
      {"shared not found", ErrNotFound(), 404, "not found"},
      {"shared forbidden", ErrForbidden(), 403, "access forbidden"},
      {"shared internal", ErrInternalServer(), 500, "internal server error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = errs::AsServiceError(c.error);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Code, c.code);
    EXPECT_EQ(record->Message, c.message);
  }
}

TEST(ServiceErrorTest, SharedInstancesAreOneRecordWithoutCause) {
  // Is compares identity, so this holds only if both calls hand out the same error; two equal but
  // separate ones would fail.
  EXPECT_TRUE(ErrNotFound().Is(ErrNotFound()));
  EXPECT_FALSE(ErrNotFound().Is(ErrForbidden()));
  // Compares the pointers, not the contents of the records.
  EXPECT_EQ(errs::AsServiceError(ErrNotFound()), errs::AsServiceError(ErrNotFound()));
  EXPECT_FALSE(errs::AsServiceError(ErrInternalServer())->Err.has_value());
  EXPECT_EQ(ErrInternalServer().Text(), "internal server error");
}

}  // namespace
}  // namespace folio::frame
