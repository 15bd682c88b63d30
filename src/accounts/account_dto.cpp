/*
 * Turns request bodies into the records of the account-safety routes, and the session list into
 * JSON. Each Bind function hands BindBody a lambda that names the JSON keys and the fields they
 * fill. A body that cannot be read and a field that cannot be bound end in the same 400, with the
 * underlying error kept as its cause.
 */
#include "accounts/account_dto.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <ctime>

#include "frame/bind.hpp"
#include "frame/service_error.hpp"

namespace folio::accounts {
namespace {

template <typename Record, typename Fill>
Result<Record> BindBody(const frame::Context& c, Fill fill) {
  auto body = frame::JsonBody::FromRequest(c);
  if (!body) return frame::errs::New(400, "invalid request parameters", body.error());
  Record record;
  // Compiled in just for records that have an Origin field; ChangePasswordReq and DeleteUserReq
  // have none, and their By stays at its defaults here.
  if constexpr (requires { record.Origin; }) record.Origin = AuditSourceOf(c);
  if (auto filled = fill(*body, record); !filled) {
    return frame::errs::New(400, "invalid request parameters", filled.error());
  }
  return record;
}

// Both arguments are evaluated before the call, so the second field is bound even if the first
// failed; the first failure is the one returned.
Result<void> Both(Result<void> a, Result<void> b) { return a ? std::move(b) : std::move(a); }

std::string Rfc3339(persistence::model::TimePoint t) {
  // floor rounds towards the past, also before 1970: half a second before the epoch gives 23:59:59
  // of the day before, where truncation would give 00:00:00.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

}  // namespace

Result<ChangePasswordReq> BindChangePasswordReq(const frame::Context& c) {
  return BindBody<ChangePasswordReq>(c, [](const frame::JsonBody& b, ChangePasswordReq& r) {
    return Both(b.String("current_password", r.CurrentPassword),
                b.String("new_password", r.NewPassword));
  });
}

Result<PasswordResetRequestReq> BindPasswordResetRequestReq(const frame::Context& c) {
  return BindBody<PasswordResetRequestReq>(
      c, [](const frame::JsonBody& b, PasswordResetRequestReq& r) {
        return b.String("email", r.Email);
      });
}

Result<PasswordResetReq> BindPasswordResetReq(const frame::Context& c) {
  return BindBody<PasswordResetReq>(c, [](const frame::JsonBody& b, PasswordResetReq& r) {
    return Both(Both(b.String("email", r.Email), b.String("code", r.Code)),
                b.String("new_password", r.NewPassword));
  });
}

Result<DeleteUserReq> BindDeleteUserReq(const frame::Context& c) {
  return BindBody<DeleteUserReq>(c, [](const frame::JsonBody& b, DeleteUserReq& r) {
    return b.String("password", r.Password);
  });
}

boost::json::value ToJson(const SessionsResp& resp) {
  boost::json::array sessions;
  for (const SessionDto& s : resp.Sessions) {
    // A session without a last use keeps the key, with null as its value.
    boost::json::value last_used = nullptr;
    if (s.LastUsedAt) last_used = Rfc3339(*s.LastUsedAt);
    sessions.push_back(boost::json::object{{"id", s.ID},
                                           {"created_at", Rfc3339(s.CreatedAt)},
                                           {"last_used_at", std::move(last_used)},
                                           {"user_agent", s.UserAgent},
                                           {"address", s.ClientAddress},
                                           {"current", s.Current}});
  }
  return boost::json::object{{"sessions", std::move(sessions)}};
}

}  // namespace folio::accounts
