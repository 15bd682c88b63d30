#include "frame/envelope.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "frame/service_error.hpp"

namespace folio::frame {
namespace {

namespace json = boost::json;

TEST(EnvelopeTest, SerializeJsonIsCompactHtmlSafeAndInInsertionOrder) {
  json::object ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = json::array{true, false, nullptr};
  struct Case {
    const char* name;
    json::value value;
    std::string want;
  } cases[] = {
      {"null", nullptr, "null"},
      {"html characters", json::string("<a href=\"x\">&</a>"),
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"short escapes", json::string("\\ \n \r \t \b \f"), R"("\\ \n \r \t \b \f")"},
      {"other controls", json::string(std::string("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")"},
      {"line separators", json::string("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {"other UTF-8 as is", json::string("中文 é 😀"), "\"中文 é 😀\""},
      {"invalid UTF-8 replaced", json::string("a\xff\xc3(b"), R"("a\ufffd\ufffd(b")"},
      {"surrogate bytes replaced", json::string("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},
      {"DEL as is", json::string("\x7f"), "\"\x7f\""},
      {"object keeps insertion order", ordered, R"({"zeta":1,"alpha":[true,false,null]})"},
      {"escaped key", json::object{{"<k>", 1}}, R"({"\u003ck\u003e":1})"},
      {"integers", json::array{-9223372036854775807LL - 1, 18446744073709551615ULL, 0},
       "[-9223372036854775808,18446744073709551615,0]"},
      {"doubles shortest", json::array{1.5, 0.1, 1e21}, "[1.5,0.1,1e+21]"},
      {"empty containers", json::array{json::object{}, json::array{}}, "[{},[]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SerializeJson(c.value), c.want);
  }
}

TEST(EnvelopeTest, CustomWritesTheEnvelope) {
  struct Case {
    const char* name;
    int status;
    std::string message;
    json::value data;
    int want_status;
    std::string want_body;
  } cases[] = {
      {"401 without data", 401, "unauthorized access", nullptr, 401,
       R"({"data":null,"message":"unauthorized access","status":401})"},
      {"escaped message", 403, "a<b>&c", nullptr, 403,
       R"({"data":null,"message":"a\u003cb\u003e\u0026c","status":403})"},
      {"data object", 200, "success", json::object{{"token", "t"}, {"user", json::object{}}}, 200,
       R"({"data":{"token":"t","user":{}},"message":"success","status":200})"},
      {"no body for 204", 204, "x", nullptr, 204, ""},
      {"no body for 304", 304, "x", nullptr, 304, ""},
      {"no body for 1xx", 103, "x", nullptr, 103, ""},
      {"status out of range", 42, "x", nullptr, 500, R"({"data":null,"message":"x","status":500})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    ctx.Reset("GET", "/", {}, "");
    resps::Custom(ctx, c.status, c.message, c.data);
    EXPECT_EQ(ctx.Status(), c.want_status);
    EXPECT_EQ(ctx.ResponseBody(), c.want_body);
    ASSERT_EQ(ctx.ResponseHeaders().size(), 1u);
    EXPECT_EQ(ctx.ResponseHeaders()[0].name, "Content-Type");
    EXPECT_EQ(ctx.ResponseHeaders()[0].value, "application/json; charset=utf-8");
    EXPECT_TRUE(ctx.IsAborted());
  }
}

TEST(EnvelopeTest, ShortcutsUseTheirStatus) {
  struct Case {
    const char* name;
    void (*write)(Context&, std::string_view);
    int status;
  } cases[] = {
      {"BadRequest", resps::BadRequest, 400},
      {"UnAuthorized", resps::UnAuthorized, 401},
      {"Forbidden", resps::Forbidden, 403},
      {"InternalServerError", resps::InternalServerError, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    ctx.Reset("GET", "/", {}, "");
    c.write(ctx, "m");
    EXPECT_EQ(ctx.Status(), c.status);
    EXPECT_EQ(ctx.ResponseBody(),
              R"({"data":null,"message":"m","status":)" + std::to_string(c.status) + "}");
  }
  Context ctx;
  ctx.Reset("GET", "/", {}, "");
  resps::Ok(ctx, "success", json::array{1});
  EXPECT_EQ(ctx.ResponseBody(), R"({"data":[1],"message":"success","status":200})");
}

TEST(EnvelopeTest, WritingAbortsTheRestOfTheChain) {
  bool later_ran = false;
  bool own_code_ran = false;
  HandlerChain chain = {
      [&](Context& c) {
        resps::UnAuthorized(c, "unauthorized access");
        own_code_ran = true;
      },
      [&](Context&) { later_ran = true; },
  };
  Context ctx;
  ctx.Reset("GET", "/", {}, "");
  ctx.Run(&chain);
  EXPECT_TRUE(own_code_ran);
  EXPECT_FALSE(later_ran);
}

TEST(EnvelopeTest, AnswerMapsResultsToEnvelopes) {
  folio::Error conflict =
      errs::New(409, "Username or email already exists", folio::Error("UNIQUE"));
  struct Case {
    const char* name;
    folio::Result<json::value> result;
    int status;
    std::string body;
  } cases[] = {
      {"value", json::value(json::object{{"id", 1}}), 200,
       R"({"data":{"id":1},"message":"success","status":200})"},
      {"service error hides its cause", conflict, 409,
       R"({"data":null,"message":"Username or email already exists","status":409})"},
      {"wrapped service error", folio::Error::Wrap("Failed to register", conflict), 409,
       R"({"data":null,"message":"Username or email already exists","status":409})"},
      {"plain error", folio::Error("disk on fire"), 500,
       R"({"data":null,"message":"internal server error","status":500})"},
      {"code out of range", errs::New(4294967697LL, "odd"), 500,
       R"({"data":null,"message":"odd","status":500})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    ctx.Reset("GET", "/", {}, "");
    resps::Answer(ctx, c.result);
    EXPECT_EQ(ctx.Status(), c.status);
    EXPECT_EQ(ctx.ResponseBody(), c.body);
  }
  Context ctx;
  ctx.Reset("GET", "/", {}, "");
  resps::Answer(ctx, folio::Ok());
  EXPECT_EQ(ctx.ResponseBody(), R"({"data":null,"message":"success","status":200})");
}

}  // namespace
}  // namespace folio::frame
