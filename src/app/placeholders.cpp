/*
 * Gives both sign-in handlers one fixed 500 answer through a shared helper, without reading the
 * request or setting a cookie.
 */
#include "app/placeholders.hpp"

#include "frame/envelope.hpp"

namespace folio::app {
namespace {

void NotWiredYet(frame::Context& c) {
  frame::resps::InternalServerError(c, "internal server error");
}

}  // namespace

void UserType::OidcList(frame::Context& c) const { NotWiredYet(c); }
void UserType::OidcLogin(frame::Context& c) const { NotWiredYet(c); }

}  // namespace folio::app
