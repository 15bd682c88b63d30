#include "app/placeholders.hpp"

#include "frame/envelope.hpp"

namespace folio::app {
namespace {

void NotWiredYet(frame::Context& c) {
  frame::resps::InternalServerError(c, "internal server error");
}

}  // namespace

frame::Handler UseAuth() {
  return [](frame::Context& c) { frame::resps::UnAuthorized(c, "unauthorized access"); };
}

void UserType::Login(frame::Context& c) const { NotWiredYet(c); }
void UserType::Register(frame::Context& c) const { NotWiredYet(c); }
void UserType::VerifyEmail(frame::Context& c) const { NotWiredYet(c); }
void UserType::OidcList(frame::Context& c) const { NotWiredYet(c); }
void UserType::OidcLogin(frame::Context& c) const { NotWiredYet(c); }
void UserType::GetUser(frame::Context& c) const { NotWiredYet(c); }
void UserType::Logout(frame::Context& c) const { NotWiredYet(c); }
void UserType::UpdateUser(frame::Context& c) const { NotWiredYet(c); }

}  // namespace folio::app
