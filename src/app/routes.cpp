#include "app/routes.hpp"

#include "accounts/auth_gate.hpp"
#include "accounts/user_handlers.hpp"
#include "app/content_handlers.hpp"
#include "frame/captcha.hpp"
#include "oidc/oidc_handlers.hpp"

namespace folio::app {
namespace {

// A chain element that calls `method` of the holder `holder`.
template <typename Holder>
frame::Handler Call(const Holder& holder, void (Holder::*method)(frame::Context&) const) {
  return [&holder, method](frame::Context& c) { (holder.*method)(c); };
}

}  // namespace

void RegisterRoutes(frame::Router& router) {
  frame::RouteGroup apiV1Group = router.Group("/api/v1");
  registerLabelRoutes(apiV1Group);
  registerPageRoutes(apiV1Group);
  registerPostRoutes(apiV1Group);
  registerUserRoutes(apiV1Group);
}

void registerLabelRoutes(frame::RouteGroup& api_v1_group) {
  frame::RouteGroup labelGroup = api_v1_group.Group("/label", {accounts::UseAuth()});
  frame::RouteGroup labelGroupWithoutAuth = api_v1_group.Group("/label");
  labelGroupWithoutAuth.GET("/l/:id", Call(Label, &LabelType::Get));
  labelGroupWithoutAuth.GET("/list", Call(Label, &LabelType::List));
  labelGroup.POST("/l", Call(Label, &LabelType::Create));
  labelGroup.DELETE("/l/:id", Call(Label, &LabelType::Delete));
  labelGroup.PUT("/l/:id", Call(Label, &LabelType::Update));
}

void registerPageRoutes(frame::RouteGroup& api_v1_group) {
  frame::RouteGroup pageGroup = api_v1_group.Group("/page", {accounts::UseAuth()});
  frame::RouteGroup pageGroupWithoutAuth = api_v1_group.Group("/page");
  pageGroupWithoutAuth.GET("/p/:id", Call(Page, &PageType::Get));
  pageGroupWithoutAuth.GET("/list", Call(Page, &PageType::List));
  pageGroup.POST("/p", Call(Page, &PageType::Create));
  pageGroup.PUT("/p", Call(Page, &PageType::Update));
  pageGroup.DELETE("/p", Call(Page, &PageType::Delete));
}

void registerPostRoutes(frame::RouteGroup& api_v1_group) {
  frame::RouteGroup postGroup = api_v1_group.Group("/post", {accounts::UseAuth()});
  frame::RouteGroup postGroupWithoutAuth = api_v1_group.Group("/post");
  postGroupWithoutAuth.GET("/p/:id", Call(Post, &PostType::Get));
  postGroupWithoutAuth.GET("/list", Call(Post, &PostType::List));
  postGroup.POST("/p", Call(Post, &PostType::Create));
  postGroup.PUT("/p", Call(Post, &PostType::Update));
  postGroup.DELETE("/p", Call(Post, &PostType::Delete));
}

void registerUserRoutes(frame::RouteGroup& api_v1_group) {
  frame::RouteGroup userGroup = api_v1_group.Group("/user", {accounts::UseAuth()});
  frame::RouteGroup userGroupWithoutAuth = api_v1_group.Group("/user");
  frame::RouteGroup userGroupWithoutAuthNeedsCaptcha =
      api_v1_group.Group("/user", {frame::UseCaptcha()});

  userGroupWithoutAuthNeedsCaptcha.POST("/login", Call(accounts::User, &accounts::UserType::Login));
  userGroupWithoutAuthNeedsCaptcha.POST("/register",
                                        Call(accounts::User, &accounts::UserType::Register));
  userGroupWithoutAuthNeedsCaptcha.POST("/email/verify",
                                        Call(accounts::User, &accounts::UserType::VerifyEmail));

  userGroupWithoutAuth.GET("/oidc/list", Call(oidc::User, &oidc::UserType::OidcList));
  userGroupWithoutAuth.GET("/oidc/login/:name", Call(oidc::User, &oidc::UserType::OidcLogin));
  userGroupWithoutAuth.GET("/u/:id", Call(accounts::User, &accounts::UserType::GetUser));

  userGroup.POST("/logout", Call(accounts::User, &accounts::UserType::Logout));
  userGroup.PUT("/u/:id", Call(accounts::User, &accounts::UserType::UpdateUser));
}

}  // namespace folio::app
