#include "app/routes.hpp"

#include <cstdint>
#include <string_view>

#include "accounts/auth_gate.hpp"
#include "app/user_handlers.hpp"
#include "content/comment_handlers.hpp"
#include "content/content_handlers.hpp"
#include "content/feed_handlers.hpp"
#include "frame/captcha.hpp"
#include "persistence/database.hpp"

namespace folio::app {
namespace {

using content::Comment;
using content::CommentType;
using content::Label;
using content::LabelType;
using content::Page;
using content::PageType;
using content::Post;
using content::PostType;

// A chain element that calls `method` of the holder `holder`.
template <typename Holder>
frame::Handler Call(const Holder& holder, void (Holder::*method)(frame::Context&) const) {
  return [&holder, method](frame::Context& c) { (holder.*method)(c); };
}

enum class Gate { kOpen, kAuth, kCaptcha };

struct Route {
  std::string_view method;
  std::string_view path;  // below /api/v1
  Gate gate;
  frame::Handler handler;
  bool calls_out = false;  // an open route that talks to another service
};

// Account, sign-in and provider requests are small: their bodies are read up to 64 KiB.
constexpr std::string_view kAccountPrefix = "/user/";
constexpr std::int64_t kAccountBodyLimit = 64 * 1024;

// Where chains run. A SQLite read costs less than the hand-off to the blocking pool and back
// (measured: a chain on the pool answers at about a third of the rate), so open and gated routes
// start on the event loop and stay there while they read: through the gate, the binding and the
// permission checks. The first step that may wait (a write, hashing, mail, outgoing HTTP) moves
// the chain to the pool (frame::MoveToPoolBeforeWaiting()); with PostgreSQL every statement
// goes over the network, so such chains move at once. Routes with a captcha or that call out
// run on the pool from the start.
frame::Handler UseLocalReads() {
  return [](frame::Context& c) {
    if (persistence::RoundTripsBlock()) c.Offload();
  };
}

}  // namespace

void RegisterRoutes(frame::Router& router, frame::Mode mode) {
  using enum Gate;
  // Registration order decides between two parameter routes that both match.
  const Route routes[] = {
      {"GET", "/label/l/:id", kOpen, Call(Label, &LabelType::Get)},
      {"GET", "/label/list", kOpen, Call(Label, &LabelType::List)},
      {"POST", "/label/l", kAuth, Call(Label, &LabelType::Create)},
      {"DELETE", "/label/l/:id", kAuth, Call(Label, &LabelType::Delete)},
      {"PUT", "/label/l/:id", kAuth, Call(Label, &LabelType::Update)},

      {"GET", "/page/p/:id", kOpen, Call(Page, &PageType::Get)},
      {"GET", "/page/list", kOpen, Call(Page, &PageType::List)},
      {"POST", "/page/p", kAuth, Call(Page, &PageType::Create)},
      {"PUT", "/page/p", kAuth, Call(Page, &PageType::Update)},
      {"DELETE", "/page/p", kAuth, Call(Page, &PageType::Delete)},

      {"GET", "/post/p/:id", kOpen, Call(Post, &PostType::Get)},
      {"GET", "/post/list", kOpen, Call(Post, &PostType::List)},
      {"POST", "/post/p", kAuth, Call(Post, &PostType::Create)},
      {"PUT", "/post/p", kAuth, Call(Post, &PostType::Update)},
      {"DELETE", "/post/p", kAuth, Call(Post, &PostType::Delete)},

      {"GET", "/comment/list", kOpen, Call(Comment, &CommentType::List)},
      {"POST", "/comment/c", kAuth, Call(Comment, &CommentType::Create)},
      {"PUT", "/comment/c/:id", kAuth, Call(Comment, &CommentType::Update)},
      {"DELETE", "/comment/c/:id", kAuth, Call(Comment, &CommentType::Delete)},

      {"POST", "/user/login", kCaptcha, Call(User, &UserType::Login)},
      {"POST", "/user/register", kCaptcha, Call(User, &UserType::Register)},
      {"POST", "/user/email/verify", kCaptcha, Call(User, &UserType::VerifyEmail)},
      {"GET", "/user/oidc/list", kOpen, Call(User, &UserType::OidcList)},
      {"GET", "/user/oidc/login/:name", kOpen, Call(User, &UserType::OidcLogin), true},
      {"GET", "/user/u/:id", kOpen, Call(User, &UserType::GetUser)},
      {"POST", "/user/logout", kAuth, Call(User, &UserType::Logout)},
      {"PUT", "/user/u/:id", kAuth, Call(User, &UserType::UpdateUser)},
      {"DELETE", "/user/u/:id", kAuth, Call(User, &UserType::DeleteUser)},
      {"PUT", "/user/password", kAuth, Call(User, &UserType::ChangePassword)},
      {"POST", "/user/password/reset/request", kCaptcha,
       Call(User, &UserType::RequestPasswordReset)},
      {"POST", "/user/password/reset", kCaptcha, Call(User, &UserType::ResetPassword)},
      {"GET", "/user/sessions", kAuth, Call(User, &UserType::ListSessions)},
      {"DELETE", "/user/sessions/:id", kAuth, Call(User, &UserType::EndSession)},
      {"POST", "/user/sessions/end-others", kAuth, Call(User, &UserType::EndOtherSessions)},
  };

  frame::RouteGroup api = router.Group("/api/v1");
  frame::RouteGroup small = api.WithBodyLimit(kAccountBodyLimit);
  const frame::Handler auth = accounts::UseAuth();
  const frame::Handler captcha = frame::UseCaptcha(mode);
  for (const Route& route : routes) {
    frame::RouteGroup base = route.path.starts_with(kAccountPrefix) ? small : api;
    frame::RouteGroup group = route.gate == kAuth      ? base.OnLoop().Group("", {auth})
                              : route.gate == kCaptcha ? base.Group("", {captcha})
                              : route.calls_out        ? base
                                                       : base.OnLoop().Group("", {UseLocalReads()});
    group.Handle(route.method, route.path, route.handler);
  }

  // Feed readers and search engines look for these at the site's root, without cookies. They
  // read as the open routes do.
  frame::RouteGroup root = router.Group("").OnLoop().Group("", {UseLocalReads()});
  root.GET("/feed.xml", Call(content::Feeds, &content::FeedType::Atom));
  root.GET("/rss.xml", Call(content::Feeds, &content::FeedType::Rss));
  root.GET("/sitemap.xml", Call(content::Feeds, &content::FeedType::Sitemap));
}

}  // namespace folio::app
