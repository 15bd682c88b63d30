/*
 * Serializes JSON by hand and answers requests with the response envelope. AppendValue walks a
 * value recursively into one growing string, both for SerializeJson and for the data member of an
 * envelope. The answering functions all end in Custom, which sets status and header, appends the
 * body and then aborts the chain. Since the body is appended, a request should be answered once.
 * Errors pass through AnswerError, which looks up the service error and any data attached by
 * WithData.
 */
#include "frame/envelope.hpp"

#include <charconv>
#include <cmath>
#include <memory>

#include "frame/http_wire.hpp"
#include "frame/service_error.hpp"
#include "frame/text_escape.hpp"

namespace folio::frame {
namespace {

void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      if (std::isfinite(v.get_double())) {
        char buf[32];
        // to_chars writes the shortest text that reads back as the same double, independent of the
        // locale: 0.1 gives `0.1` and 1.0 gives `1`. The longest such text is 24 characters, so
        // the buffer suffices.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
        out.append(buf, ec == std::errc() ? end : buf);
      } else {
        out += "null";
      }
      break;
    case boost::json::kind::string:
      AppendJsonString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out += ',';
        first = false;
        // Keys need the same escaping as string values.
        AppendJsonString(out, member.key());
        out += ':';
        AppendValue(out, member.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string SerializeJson(const boost::json::value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

namespace resps {
namespace {

// The cause never reaches the client, only the record's code and message.
void AnswerError(Context& c, const folio::Error& error) {
  auto service_error = errs::AsServiceError(error);
  std::int64_t code = service_error->Code;
  auto data = error.Find<ErrorData>();
  if (service_error->RetryAfter) {
    c.SetHeader("Retry-After", std::to_string(*service_error->RetryAfter));
  }
  // The range is checked on the 64-bit code before it is narrowed. Cast first, 4294967496 would
  // typically become 200 and turn an error into a success.
  Custom(c, code >= 100 && code <= 999 ? static_cast<int>(code) : 500, service_error->Message,
         data ? data->data : boost::json::value(nullptr));
}

}  // namespace

void Custom(Context& c, int status, std::string_view message, const boost::json::value& data) {
  // The replacement happens before the status is used, so the status line and the envelope's
  // status member agree.
  if (status < 100 || status > 999) status = 500;
  c.SetStatus(status);
  c.SetHeader("Content-Type", "application/json; charset=utf-8");
  // A 204 still gets its Content-Type header and the abort below, but no envelope.
  if (!HasNoBody(status)) {
    // Written by hand so that the members keep the order data, message, status.
    std::string body = "{\"data\":";
    AppendValue(body, data);
    body += ",\"message\":";
    AppendJsonString(body, message);
    body += ",\"status\":";
    body += std::to_string(status);
    body += '}';
    c.AppendBody(body);
  }
  c.Abort();
}

}  // namespace resps

folio::Error WithData(folio::Error service_error, boost::json::value data) {
  // The text is copied in a statement of its own because the error is moved in the call below, and
  // the order in which arguments are evaluated is unspecified.
  std::string text = service_error.Text();
  // The original error stays underneath as the cause, so its code and message can still be found
  // when the payload is answered.
  return folio::Error::WithPayload<ErrorData>(
      std::move(text), std::make_shared<ErrorData>(ErrorData{std::move(data)}),
      std::move(service_error));
}

namespace resps {

void Ok(Context& c, std::string_view message, const boost::json::value& data) {
  Custom(c, 200, message, data);
}
// The nullptr becomes a JSON null, so the data member is present in these replies too.
void BadRequest(Context& c, std::string_view message) { Custom(c, 400, message, nullptr); }
void UnAuthorized(Context& c, std::string_view message) { Custom(c, 401, message, nullptr); }
void Forbidden(Context& c, std::string_view message) { Custom(c, 403, message, nullptr); }
void InternalServerError(Context& c, std::string_view message) { Custom(c, 500, message, nullptr); }

void Answer(Context& c, const folio::Result<boost::json::value>& result) {
  if (!result) return AnswerError(c, result.error());
  Ok(c, "success", *result);
}

// Success has no value to send, so data is null just as for a plain error; clients tell them apart
// by status.
void Answer(Context& c, const folio::Result<void>& result) {
  if (!result) return AnswerError(c, result.error());
  Ok(c, "success", nullptr);
}

}  // namespace resps
}  // namespace folio::frame
