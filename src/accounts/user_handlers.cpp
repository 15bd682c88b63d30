/*
 * Connects the account routes to the account service. A request is bound to a typed value, Then
 * passes it to the service call or carries the bind error past it, and the outcome goes out
 * through one Answer call as JSON or as an error. Cookies are set or cleared before that call,
 * while the response is still being put together.
 */
#include "accounts/user_handlers.hpp"

#include <utility>

#include "accounts/current_user.hpp"
#include "accounts/token_cookies.hpp"
#include "frame/bind.hpp"
#include "frame/envelope.hpp"
#include "frame/service_error.hpp"

namespace folio::accounts {
namespace {

// `call` applied to a bound request; a bind failure passes through unchanged.
template <typename Req, typename Call>
auto Then(Result<Req> req, Call&& call) -> decltype(call(std::move(*req))) {
  // `call` does not run after a failed bind, so its result type must be constructible from an
  // Error.
  if (!req) return std::move(req).error();
  return call(std::move(*req));
}

template <typename Resp>
Result<boost::json::value> AsJson(const Result<Resp>& resp) {
  if (!resp) return resp.error();
  return ToJson(*resp);
}

Error InvalidParameters() { return frame::errs::New(400, "invalid request parameters"); }

Result<std::uint64_t> PathID(const frame::Context& c) {
  if (auto id = frame::ParsePathId(c.Param("id"))) return *id;
  return InvalidParameters();
}

Result<GetUserReq> BindGetUserReq(const frame::Context& c) {
  auto id = PathID(c);
  if (!id) return id.error();
  return GetUserReq{*id};
}

// The path id first, then the body; the path id wins over an "id" in the body.
Result<UpdateUserReq> BindUpdateUserPath(const frame::Context& c) {
  auto id = PathID(c);
  if (!id) return id.error();
  auto req = BindUpdateUserReq(c);
  // RequireOwner compares this ID and the service updates by it, so a body naming another account
  // cannot make the two differ.
  if (req) req->ID = *id;
  return req;
}

// A profile is changed only by its own signed-in user; no role grants more.
Result<UpdateUserReq> RequireOwner(const frame::Context& c, UpdateUserReq req) {
  auto current = GetCurrentUser(c);
  if (!current) return frame::errs::New(401, "unauthorized access");
  if (current->ID != req.ID) return frame::ErrForbidden();
  return req;
}

// A missing cookie becomes an empty string, not an error; UserLogout skips a token that does not
// parse.
UserLogoutReq LogoutCookies(const frame::Context& c) {
  return {RequestTokenCookie(c, kTokenCookie), RequestTokenCookie(c, kRefreshTokenCookie)};
}

}  // namespace

void UserType::Login(frame::Context& c) const {
  auto resp = Then(BindUserLoginReq(c), [&](auto req) { return service_->UserLogin(req); });
  if (resp) SetTokenAndRefreshTokenCookie(c, resp->Token, resp->RefreshToken);
  frame::resps::Answer(c, AsJson(resp));
}

void UserType::Register(frame::Context& c) const {
  auto resp = Then(BindUserRegisterReq(c), [&](auto req) { return service_->UserRegister(req); });
  if (resp) SetTokenAndRefreshTokenCookie(c, resp->Token, resp->RefreshToken);
  frame::resps::Answer(c, AsJson(resp));
}

void UserType::VerifyEmail(frame::Context& c) const {
  auto resp =
      Then(BindVerifyEmailReq(c), [&](auto req) { return service_->RequestVerifyEmail(req); });
  frame::resps::Answer(c, AsJson(resp));
}

void UserType::GetUser(frame::Context& c) const {
  auto resp = Then(BindGetUserReq(c), [&](auto req) { return service_->GetUser(req); });
  // Answers with the user itself as data, not with the response object around it, which is why
  // AsJson is not used here.
  frame::resps::Answer(c, resp ? Result<boost::json::value>(ToJson(resp->User)) : resp.error());
}

void UserType::Logout(frame::Context& c) const {
  auto ended = service_->UserLogout(LogoutCookies(c));
  // The cookies are cleared even when the service failed to end the session; `ended` still carries
  // that failure into the answer.
  ClearTokenAndRefreshTokenCookie(c);
  frame::resps::Answer(c, ended);
}

void UserType::UpdateUser(frame::Context& c) const {
  // The owner check runs as its own step before the service call, so a bind error, a missing
  // sign-in or a foreign profile reaches the second Then as an error and the service is not
  // called.
  auto req = Then(BindUpdateUserPath(c), [&](auto r) { return RequireOwner(c, std::move(r)); });
  auto resp = Then(std::move(req), [&](auto r) { return service_->UpdateUser(r); });
  frame::resps::Answer(c, AsJson(resp));
}

}  // namespace folio::accounts
