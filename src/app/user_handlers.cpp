/*
 * Turns account and sign-in requests into calls on the two services. Each handler gives
 * frame::Handle a bind function, a service call and, where cookies follow from the result, a
 * function that writes them. The bind functions add what a body must not decide: the path id, the
 * signed-in caller and the origin of the request. The holder keeps no state between requests; only
 * the sign-in counters are shared by them.
 */
#include "app/user_handlers.hpp"

#include <utility>

#include "accounts/auth_gate.hpp"
#include "accounts/current_user.hpp"
#include "accounts/token_cookies.hpp"
#include "frame/bind.hpp"
#include "frame/handle.hpp"
#include "frame/metrics.hpp"
#include "frame/service_error.hpp"

namespace folio::app {
namespace {

using accounts::BindUpdateUserReq;
using accounts::BindUserLoginReq;
using accounts::BindUserRegisterReq;
using accounts::BindVerifyEmailReq;
using accounts::GetUserReq;
using accounts::UpdateUserReq;
using accounts::UserLoginReq;
using accounts::UserLoginResp;
using accounts::UserLogoutReq;
using accounts::UserRegisterReq;
using accounts::UserRegisterResp;
using accounts::VerifyEmailReq;
namespace acc = accounts;

Error InvalidParameters() { return frame::errs::New(400, "invalid request parameters"); }

// A missing or malformed id gives the same 400 in every binder that uses this.
Result<std::uint64_t> PathID(const frame::Context& c) {
  if (auto id = frame::ParsePathId(c.Param("id"))) return *id;
  return InvalidParameters();
}

// The route is open, so having no signed-in user is normal: the second value is then 0, not an
// error.
Result<GetUserReq> BindGetUserReq(const frame::Context& c) {
  auto id = PathID(c);
  if (!id) return id.error();
  return GetUserReq{*id, accounts::SignedInUserID(c).value_or(0)};
}

// The path id first, then the body; the path id wins over an "id" in the body. A profile is
// changed only by its own signed-in user; no role grants more.
Result<UpdateUserReq> BindOwnUpdateUserReq(const frame::Context& c) {
  auto id = PathID(c);
  if (!id) return id.error();
  auto req = BindUpdateUserReq(c);
  if (!req) return req;
  req->ID = *id;
  // Ownership is tested last, so a malformed request fails as such whoever sends it. With path id
  // 7 and signed-in user 9 the ids differ and the request is refused; an "id" of 9 in the body
  // does not help, as 7 has already replaced it.
  auto current = accounts::GetCurrentUser(c);
  if (!current) return frame::errs::New(401, "unauthorized access");
  if (current->ID != req->ID) return frame::ErrForbidden();
  return req;
}

// Both cookies are cleared whatever the sign-out answers.
Result<UserLogoutReq> TakeLogoutCookies(frame::Context& c) {
  UserLogoutReq req{accounts::RequestTokenCookie(c, accounts::kTokenCookie),
                    accounts::RequestTokenCookie(c, accounts::kRefreshTokenCookie),
                    accounts::AuditSourceOf(c)};
  // Clearing in the bind step, not in a step after the service call as DeleteUser does, is what
  // makes it independent of the service's answer.
  accounts::ClearTokenAndRefreshTokenCookie(c);
  return req;
}

// The signed-in caller as the gate handed it down.
acc::Caller CallerOf(const frame::Context& c) {
  // Missing values become 0 and an empty key, not an error, so a route that uses this must have
  // the auth gate in front of it.
  return {c.Value<std::uint64_t>(acc::kUserIDKey).value_or(0),
          c.Value<std::string>(acc::kSessionKeyKey).value_or(""), acc::AuditSourceOf(c)};
}

// Where a new session comes from.
acc::SessionOrigin OriginOf(const frame::Context& c) { return acc::AuditSourceOf(c); }

// The origin is set only on a request that was bound; a bind error passes through unchanged.
Result<UserLoginReq> BindLoginReq(const frame::Context& c) {
  auto req = BindUserLoginReq(c);
  if (req) req->Origin = OriginOf(c);
  return req;
}

Result<UserRegisterReq> BindRegisterReq(const frame::Context& c) {
  auto req = BindUserRegisterReq(c);
  if (req) req->Origin = OriginOf(c);
  return req;
}

// The caller is set after the body is bound, so no value from the body can name another account.
Result<acc::ChangePasswordReq> BindChangePasswordReq(const frame::Context& c) {
  auto req = acc::BindChangePasswordReq(c);
  if (req) req->By = CallerOf(c);
  return req;
}

// Reads nothing from the path or body and cannot fail; listing sessions and ending the others
// share it.
Result<acc::SessionsReq> BindSessionsReq(const frame::Context& c) {
  return acc::SessionsReq{CallerOf(c)};
}

// The path id names a session here, not a user. No ownership test is made at this point, so the
// caller travels with the id to the service.
Result<acc::EndSessionReq> BindEndSessionReq(const frame::Context& c) {
  auto id = PathID(c);
  if (!id) return id.error();
  return acc::EndSessionReq{CallerOf(c), *id};
}

// Unlike BindOwnUpdateUserReq, this does not compare the path id with the caller but hands both to
// the service. Both are written after the body is bound and so replace anything it held for them.
Result<acc::DeleteUserReq> BindDeleteUserReq(const frame::Context& c) {
  auto id = PathID(c);
  if (!id) return id.error();
  auto req = acc::BindDeleteUserReq(c);
  if (!req) return req;
  req->By = CallerOf(c);
  req->ID = *id;
  return req;
}

Result<oidc::OidcLoginReq> BindOidcLoginReq(const frame::Context& c) {
  auto req = oidc::BindOidcLoginReq(c);
  if (req) req->Origin = OriginOf(c);
  return req;
}

void ClearCookies(frame::Context& c) { acc::ClearTokenAndRefreshTokenCookie(c); }

// An empty Binding sets no cookie, which leaves the one the browser may already hold as it is.
void SetBindingCookie(frame::Context& c, const oidc::ListOidcConfigResp& resp) {
  if (!resp.Binding.empty()) {
    c.SetCookie(oidc::kOidcBindingCookie, oidc::FormatBindingCookie(resp.Binding));
  }
}

// Fits any response with Token and RefreshToken, so password sign-in, registration and provider
// sign-in write their cookies the same way.
template <typename Resp>
void SetCookies(frame::Context& c, const Resp& resp) {
  accounts::SetTokenAndRefreshTokenCookie(c, resp.Token, resp.RefreshToken);
}

// The two labels select the counter: two methods with two results each give four. Callers keep the
// reference in statics, so the counter must live as long as the process serves.
metrics::Counter& SignIns(const char* method, const char* result) {
  return metrics::Default().GetCounter("folio_sign_ins_total",
                                       "Sign-in attempts that reached the service, by method "
                                       "(password, oidc) and result (success, failure).",
                                       {{"method", method}, {"result", result}});
}

// The service's answer, counted as one sign-in of `method`.
template <typename Resp>
Result<Resp> CountSignIn(Result<Resp> answer, metrics::Counter& success,
                         metrics::Counter& failure) {
  (answer ? success : failure).Inc();
  return answer;
}

}  // namespace

void UserType::Login(frame::Context& c) const {
  frame::Handle(
      c, BindLoginReq,
      [&](const UserLoginReq& req) {
        // The statics look each counter up once, on the first request to get here; later ones only
        // increment. A request that fails to bind has nothing to pass to this lambda and is not
        // counted.
        static metrics::Counter& success = SignIns("password", "success");
        static metrics::Counter& failure = SignIns("password", "failure");
        return CountSignIn(users_->UserLogin(req), success, failure);
      },
      SetCookies<UserLoginResp>);
}

// Uses the same cookie step as Login, so a new account is signed in at once, but this handler
// counts no sign-in.
void UserType::Register(frame::Context& c) const {
  frame::Handle(
      c, BindRegisterReq, [&](const UserRegisterReq& req) { return users_->UserRegister(req); },
      SetCookies<UserRegisterResp>);
}

void UserType::VerifyEmail(frame::Context& c) const {
  frame::Handle(c, BindVerifyEmailReq,
                [&](const VerifyEmailReq& req) { return users_->RequestVerifyEmail(req); });
}

void UserType::GetUser(frame::Context& c) const {
  frame::Handle(c, BindGetUserReq, [&](const GetUserReq& req) { return users_->GetUser(req); });
}

void UserType::Logout(frame::Context& c) const {
  frame::Handle(c, TakeLogoutCookies,
                [&](const UserLogoutReq& req) { return users_->UserLogout(req); });
}

void UserType::UpdateUser(frame::Context& c) const {
  frame::Handle(c, BindOwnUpdateUserReq,
                [&](const UpdateUserReq& req) { return users_->UpdateUser(req); });
}

// No cookie function is passed: the session that made the change goes on with the cookies it has.
void UserType::ChangePassword(frame::Context& c) const {
  frame::Handle(c, BindChangePasswordReq,
                [&](const acc::ChangePasswordReq& req) { return users_->ChangePassword(req); });
}

void UserType::RequestPasswordReset(frame::Context& c) const {
  frame::Handle(c, acc::BindPasswordResetRequestReq, [&](const acc::PasswordResetRequestReq& req) {
    return users_->RequestPasswordReset(req);
  });
}

void UserType::ResetPassword(frame::Context& c) const {
  frame::Handle(c, acc::BindPasswordResetReq,
                [&](const acc::PasswordResetReq& req) { return users_->ResetPassword(req); });
}

void UserType::ListSessions(frame::Context& c) const {
  frame::Handle(c, BindSessionsReq,
                [&](const acc::SessionsReq& req) { return users_->ListSessions(req); });
}

void UserType::EndSession(frame::Context& c) const {
  frame::Handle(c, BindEndSessionReq,
                [&](const acc::EndSessionReq& req) { return users_->EndSession(req); });
}

// Takes the same request as ListSessions; the session key inside the caller tells the service
// which session is the present one.
void UserType::EndOtherSessions(frame::Context& c) const {
  frame::Handle(c, BindSessionsReq,
                [&](const acc::SessionsReq& req) { return users_->EndOtherSessions(req); });
}

// Cookies are cleared only after a successful deletion, so a refused one leaves the user signed
// in.
void UserType::DeleteUser(frame::Context& c) const {
  frame::Handle(
      c, BindDeleteUserReq, [&](const acc::DeleteUserReq& req) { return users_->DeleteUser(req); },
      ClearCookies);
}

// Not a pure read: when the response carries a Binding, the answer also sets a cookie.
void UserType::OidcList(frame::Context& c) const {
  frame::Handle(
      c, oidc::BindListOidcConfigReq,
      [&](const oidc::ListOidcConfigReq& req) { return oidc_->ListOidcConfigs(req); },
      SetBindingCookie);
}

void UserType::OidcLogin(frame::Context& c) const {
  frame::Handle(
      c, BindOidcLoginReq,
      [&](const oidc::OidcLoginReq& req) {
        // These statics are separate from those in Login, which keeps provider sign-ins out of the
        // password counts.
        static metrics::Counter& success = SignIns("oidc", "success");
        static metrics::Counter& failure = SignIns("oidc", "failure");
        return CountSignIn(oidc_->OidcLogin(req), success, failure);
      },
      SetCookies<oidc::OidcLoginResp>);
}

}  // namespace folio::app
