/*
 * Checks how a request body becomes typed fields and how a piece of path text becomes an id. Each
 * body case goes through MakeRequest, which fills a fresh Context, and then BindRecord, which
 * opens the body as JSON and takes two fields from it. A body that is not read, because of its
 * media type or a zero length for instance, still binds successfully and leaves the defaults,
 * whereas a malformed or mistyped one is an error. The path id cases call ParsePathId directly and
 * need no request.
 */
#include "frame/bind.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace folio::frame {
namespace {

// The defaults, an empty name and id 0, are what a row expects when the body is skipped or a key
// is absent or null.
struct Record {
  std::string username;
  std::uint64_t id = 0;
};

// A POST request whose Content-Length is the body's size unless `content_length` says otherwise.
void MakeRequest(Context& c, std::string content_type, std::string body,
                 std::optional<std::string> content_length = std::nullopt) {
  std::vector<Context::HeaderField> headers;
  if (!content_type.empty()) headers.push_back({"Content-Type", std::move(content_type)});
  // Must come before the body is moved into Reset, because the default length is taken from
  // body.size().
  headers.push_back({"Content-Length", content_length.value_or(std::to_string(body.size()))});
  // The query carries a username too, so a binder that fell back to it would yield from-query and
  // fail the rows that expect an empty name.
  c.Reset("POST", "/bind?username=from-query", std::move(headers), std::move(body));
}

// Stops at the first error and returns that error alone, so a half-filled Record never reaches the
// caller.
Result<Record> BindRecord(const Context& c) {
  auto body = JsonBody::FromRequest(c);
  if (!body) return body.error();
  Record r;
  if (auto s = body->String("username", r.username); !s) return s.error();
  if (auto u = body->Uint("id", r.id); !u) return u.error();
  return r;
}

TEST(BindTest, JsonBodyRules) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    // Unset means the body's true size; "0" and "x" override it while the body itself stays valid
    // JSON.
    std::optional<std::string> content_length;
    bool ok;
    std::string username;
    std::uint64_t id;
  } cases[] = {
      {"json", "application/json", R"({"username":"ann","id":7})", {}, true, "ann", 7},
      {"media type in capitals with charset",
       "APPLICATION/JSON; charset=utf-8",
       R"({"username":"ann"})",
       {},
       true,
       "ann",
       0},
      {"parameter without space",
       "application/json;charset=utf-8",
       R"({"username":"ann"})",
       {},
       true,
       "ann",
       0},
      {"text/plain is not read", "text/plain", R"({"username":"ann"})", {}, true, "", 0},
      {"no content type is not read", "", R"({"username":"ann"})", {}, true, "", 0},
      {"form is not read", "application/x-www-form-urlencoded", "username=ann", {}, true, "", 0},
      {"zero length is not read", "application/json", R"({"username":"ann"})", "0", true, "", 0},
      {"unparsable length is not read", "application/json", R"({"username":"ann"})", "x", true, "",
       0},
      {"unknown keys ignored",
       "application/json",
       R"({"other":[1,{}],"username":"ann"})",
       {},
       true,
       "ann",
       0},
      {"null leaves the field empty",
       "application/json",
       R"({"username":null,"id":null})",
       {},
       true,
       "",
       0},
      {"last duplicate wins",
       "application/json",
       R"({"username":"a","username":"b"})",
       {},
       true,
       "b",
       0},
      {"largest id",
       "application/json",
       R"({"id":18446744073709551615})",
       {},
       true,
       "",
       18446744073709551615ull},
      {"truncated json", "application/json", "{", {}, false, "", 0},
      {"array body", "application/json", "[]", {}, false, "", 0},
      {"string body", "application/json", R"("ann")", {}, false, "", 0},
      {"number for a string", "application/json", R"({"username":5})", {}, false, "", 0},
      {"object for a string", "application/json", R"({"username":{}})", {}, false, "", 0},
      {"string for an id", "application/json", R"({"id":"7"})", {}, false, "", 0},
      {"negative id", "application/json", R"({"id":-1})", {}, false, "", 0},
      {"fractional id", "application/json", R"({"id":1.5})", {}, false, "", 0},
      {"id written with a fraction", "application/json", R"({"id":7.0})", {}, false, "", 0},
      {"id beyond 64 bits", "application/json", R"({"id":18446744073709551616})", {}, false, "", 0},
      {"bool for an id", "application/json", R"({"id":true})", {}, false, "", 0},
      {"protobuf body",
       "application/x-protobuf",
       "\x0a\x03"
       "ann",
       {},
       false,
       "",
       0},
      {"empty protobuf body", "application/x-protobuf", "", {}, true, "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Context c;
    MakeRequest(c, tc.content_type, tc.body, tc.content_length);
    auto r = BindRecord(c);
    // ASSERT ends the whole test on a mismatch, since going on could read a Record from a result
    // that holds an error.
    ASSERT_EQ(r.ok(), tc.ok);
    if (!tc.ok) continue;
    EXPECT_EQ(r->username, tc.username);
    EXPECT_EQ(r->id, tc.id);
  }
}

// Valid ids run from 1 to 9223372036854775807, the signed 64-bit maximum, although the result type
// is unsigned. One leading plus and leading zeros are accepted, so "+7" and "007" both give 7.
TEST(BindTest, ParsePathId) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807ull},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"-3", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-7", std::nullopt},
      {" 7", std::nullopt},
      {"7a", std::nullopt},
      {"0x7", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(ParsePathId(tc.text), tc.want);
  }
}

}  // namespace
}  // namespace folio::frame
