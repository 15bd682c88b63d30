/*
 * Converts between JSON and the records for signing in, registering, verifying an email address
 * and reading or updating a user. Incoming bodies go through BindBody, whose fill lambda maps JSON
 * keys to fields. Outgoing users pass through ToDto first, which leaves the password behind, and
 * the ToJson overloads then build the response objects.
 */
#include "accounts/dto.hpp"

#include <boost/json/object.hpp>

#include "frame/bind.hpp"
#include "frame/service_error.hpp"

namespace folio::accounts {
namespace {

Error InvalidParameters(Error cause) {
  return frame::errs::New(400, "invalid request parameters", std::move(cause));
}

// Binds `record` from the request body with `fill`, which reads each field from the body.
template <typename Record, typename Fill>
Result<Record> BindBody(const frame::Context& c, Fill fill) {
  auto body = frame::JsonBody::FromRequest(c);
  if (!body) return InvalidParameters(body.error());
  // A local record: when a field fails, the partly filled record is dropped and the caller gets
  // just the error.
  Record record;
  if constexpr (requires { record.Origin; }) record.Origin = AuditSourceOf(c);
  if (auto filled = fill(*body, record); !filled) return InvalidParameters(filled.error());
  return record;
}

// The first failure of a list of field bindings.
Result<void> All(std::initializer_list<Result<void>> fields) {
  // The bindings have already run, left to right, when the list arrives here, so a failure does
  // not stop later fields from being read. If username and password both fail, the error for
  // username is returned.
  for (const auto& field : fields) {
    if (!field) return field.error();
  }
  return Ok();
}

}  // namespace

UserDto ToDto(const persistence::model::User& user) {
  // The values are matched by position, so their order must follow the order of UserDto's fields.
  return UserDto{user.ID,    user.Username, user.Nickname, user.AvatarUrl,
                 user.Email, user.Gender,   user.Role};
}

Result<UserLoginReq> BindUserLoginReq(const frame::Context& c) {
  return BindBody<UserLoginReq>(c, [](const frame::JsonBody& b, UserLoginReq& r) {
    return All({b.String("username", r.Username), b.String("password", r.Password)});
  });
}

Result<UserRegisterReq> BindUserRegisterReq(const frame::Context& c) {
  return BindBody<UserRegisterReq>(c, [](const frame::JsonBody& b, UserRegisterReq& r) {
    return All({b.String("username", r.Username), b.String("nickname", r.Nickname),
                b.String("password", r.Password), b.String("email", r.Email),
                b.String("verification_code", r.VerificationCode)});
  });
}

Result<VerifyEmailReq> BindVerifyEmailReq(const frame::Context& c) {
  return BindBody<VerifyEmailReq>(
      c, [](const frame::JsonBody& b, VerifyEmailReq& r) { return b.String("email", r.Email); });
}

Result<UpdateUserReq> BindUpdateUserReq(const frame::Context& c) {
  return BindBody<UpdateUserReq>(c, [](const frame::JsonBody& b, UpdateUserReq& r) {
    // The id is read as an unsigned number, unlike the text fields after it.
    return All({b.Uint("id", r.ID), b.String("username", r.Username),
                b.String("nickname", r.Nickname), b.String("avatar_url", r.AvatarUrl),
                b.String("gender", r.Gender)});
  });
}

boost::json::value ToJson(const UserDto& user) {
  return boost::json::object{{"id", user.ID},
                             {"username", user.Username},
                             {"nickname", user.Nickname},
                             {"avatar_url", user.AvatarUrl},
                             {"email", user.Email},
                             {"gender", user.Gender},
                             {"role", user.Role}};
}

boost::json::value ToJson(const UserLoginResp& resp) {
  // The user is nested under "user" beside the token, while GetUserResp below puts the user's
  // fields at the top level.
  return boost::json::object{{"token", resp.Token}, {"user", ToJson(resp.User)}};
}

boost::json::value ToJson(const GetUserResp& resp) { return ToJson(resp.User); }

// The argument is ignored: the answer is {"user":null} for any update.
boost::json::value ToJson(const UpdateUserResp&) { return boost::json::object{{"user", nullptr}}; }

boost::json::value ToJson(const VerifyEmailResp& resp) {
  return boost::json::object{{"success", resp.Success}};
}

}  // namespace folio::accounts
