#include "app/user_handlers.hpp"

#include <utility>

#include "accounts/auth_gate.hpp"
#include "accounts/current_user.hpp"
#include "accounts/token_cookies.hpp"
#include "frame/bind.hpp"
#include "frame/handle.hpp"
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

Error InvalidParameters() { return frame::errs::New(400, "invalid request parameters"); }

Result<std::uint64_t> PathID(const frame::Context& c) {
  if (auto id = frame::ParsePathId(c.Param("id"))) return *id;
  return InvalidParameters();
}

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
  auto current = accounts::GetCurrentUser(c);
  if (!current) return frame::errs::New(401, "unauthorized access");
  if (current->ID != req->ID) return frame::ErrForbidden();
  return req;
}

// Both cookies are cleared whatever the sign-out answers.
Result<UserLogoutReq> TakeLogoutCookies(frame::Context& c) {
  UserLogoutReq req{accounts::RequestTokenCookie(c, accounts::kTokenCookie),
                    accounts::RequestTokenCookie(c, accounts::kRefreshTokenCookie)};
  accounts::ClearTokenAndRefreshTokenCookie(c);
  return req;
}

template <typename Resp>
void SetCookies(frame::Context& c, const Resp& resp) {
  accounts::SetTokenAndRefreshTokenCookie(c, resp.Token, resp.RefreshToken);
}

}  // namespace

void UserType::Login(frame::Context& c) const {
  frame::Handle(
      c, BindUserLoginReq, [&](const UserLoginReq& req) { return users_->UserLogin(req); },
      SetCookies<UserLoginResp>);
}

void UserType::Register(frame::Context& c) const {
  frame::Handle(
      c, BindUserRegisterReq, [&](const UserRegisterReq& req) { return users_->UserRegister(req); },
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

void UserType::OidcList(frame::Context& c) const {
  frame::Handle(c, frame::BindNothing, [&](frame::NoRequest) { return oidc_->ListOidcConfigs(); });
}

void UserType::OidcLogin(frame::Context& c) const {
  frame::Handle(
      c, oidc::BindOidcLoginReq,
      [&](const oidc::OidcLoginReq& req) { return oidc_->OidcLogin(req); },
      SetCookies<oidc::OidcLoginResp>);
}

}  // namespace folio::app
