/*
 * Registers handler chains under a method and path, then picks one for each request. A group
 * carries prefix, gates and traits by value; registering through it flattens them into one
 * finished chain that the router stores, so later changes to the group leave stored routes alone.
 * Lookup tries parameterless paths in a hash map first, then compares the remaining routes segment
 * by segment. Matches point into the router's tables, and registration changes those tables
 * without a lock, so all routes must be added before requests are served.
 */
#include "frame/router.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>

#include "frame/form_encoding.hpp"
#include "frame/metrics.hpp"
#include "frame/text_escape.hpp"

namespace folio::frame {
namespace {

// Drops one slash from the end of `base` and adds one only if `rel` lacks it: "/api/" with
// "/users" and "/api" with "users" both give "/api/users". An empty `rel` returns `base`
// unchanged, trailing slash included.
std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out += '/';
  out.append(rel);
  return out;
}

// "/a/b/" → {"a", "b", ""}; the root "/" → {""}.
// Paths have few segments: these stay off the heap.
using Segments = boost::container::small_vector<std::string_view, 8>;

// The segments are views into `path`, whose text must outlive them.
Segments SplitSegments(std::string_view path) {
  Segments out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Pushing before testing for the end gives at least one segment. A trailing slash leaves an
  // empty last one, so "/a" and "/a/" differ in segment count.
  for (;;) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The raw path with its trailing slash (plain or escaped) removed, or one added.
std::string ToggleTrailingSlash(std::string_view raw) {
  if (!raw.empty() && raw.back() == '/') return std::string(raw.substr(0, raw.size() - 1));
  // The decoded path can end in a slash that the raw path spells as an escape: "/a%2F" becomes
  // "/a" here, not "/a%2F/".
  if (raw.size() >= 3 && raw[raw.size() - 3] == '%' && raw[raw.size() - 2] == '2' &&
      (raw.back() == 'F' || raw.back() == 'f')) {
    return std::string(raw.substr(0, raw.size() - 3));
  }
  return std::string(raw) + "/";
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view raw) { return PercentDecode(raw); }

RouteGroup RouteGroup::Group(std::string_view prefix, HandlerChain gates) const {
  // The gates are copied as they are now, parent's first; a later Use() on the parent does not
  // reach the new group.
  HandlerChain chain = gates_;
  chain.insert(chain.end(), std::make_move_iterator(gates.begin()),
               std::make_move_iterator(gates.end()));
  return RouteGroup(router_, JoinPaths(prefix_, prefix), std::move(chain), traits_);
}

void RouteGroup::Use(Handler gate) { gates_.push_back(std::move(gate)); }

RouteGroup RouteGroup::OnLoop() const {
  RouteGroup out = *this;
  out.traits_.on_loop = true;
  return out;
}

RouteGroup RouteGroup::WithBodyLimit(std::int64_t bytes) const {
  RouteGroup out = *this;
  out.traits_.max_body = bytes;
  return out;
}

void RouteGroup::GET(std::string_view path, Handler handler) {
  Handle("GET", path, std::move(handler));
}
void RouteGroup::POST(std::string_view path, Handler handler) {
  Handle("POST", path, std::move(handler));
}
void RouteGroup::PUT(std::string_view path, Handler handler) {
  Handle("PUT", path, std::move(handler));
}
void RouteGroup::DELETE(std::string_view path, Handler handler) {
  Handle("DELETE", path, std::move(handler));
}

void RouteGroup::Handle(std::string_view method, std::string_view path, Handler handler) {
  // Each route gets its own copy of the gates, with the handler last, so Use() affects only routes
  // registered after it.
  HandlerChain chain = gates_;
  chain.push_back(std::move(handler));
  router_->Add(method, JoinPaths(prefix_, path), std::move(chain), traits_);
}

RouteGroup Router::Group(std::string_view prefix, HandlerChain gates) {
  return RouteGroup(this, JoinPaths("", prefix), std::move(gates), {});
}

void Router::Add(std::string_view method, std::string_view path, HandlerChain chain,
                 RouteTraits traits) {
  auto known = std::find_if(methods_.begin(), methods_.end(),
                            [&](const auto& entry) { return entry.first == method; });
  // The first route for a method creates its tables. The reference holds for the rest of the call
  // because methods_ does not grow again here.
  MethodRoutes& routes = known != methods_.end()
                             ? known->second
                             : methods_.emplace_back(std::string(method), MethodRoutes{}).second;
  // Each RouteInfo is allocated separately, so the pointers kept in routes, matches and Table()
  // results stay valid when table_ grows.
  table_.push_back(std::make_unique<RouteInfo>(RouteInfo{
      std::string(method), std::string(path), &metrics::Default().Route(method, path), traits}));
  const RouteInfo* info = table_.back().get();
  Route route;
  route.info = info;
  for (std::string_view s : SplitSegments(path)) {
    // ":id" is stored as the text "id" with param set; the colon is not part of the name handlers
    // see.
    bool param = !s.empty() && s.front() == ':';
    route.segments.push_back({std::string(param ? s.substr(1) : s), param});
  }
  bool has_params = std::any_of(route.segments.begin(), route.segments.end(),
                                [](const Segment& s) { return s.param; });
  if (!has_params) {
    // emplace keeps an existing entry, so of two registrations with the same method and literal
    // path the first is served, while table_ lists both.
    routes.literal.emplace(std::string(path), LiteralRoute{std::move(chain), info});
    return;
  }
  route.chain = std::move(chain);
  routes.with_params.push_back(std::move(route));
}

std::optional<Router::Match> Router::Find(std::string_view method, std::string_view path) const {
  auto m = std::find_if(methods_.begin(), methods_.end(),
                        [&](const auto& entry) { return entry.first == method; });
  if (m == methods_.end()) return std::nullopt;
  const MethodRoutes& routes = m->second;
  // A full literal match ends the search: "/users/me" is found here even if "/users/:id" was
  // registered earlier.
  if (auto it = routes.literal.find(path); it != routes.literal.end()) {
    return Match{&it->second.chain, it->second.info, {}};
  }
  if (routes.with_params.empty()) return std::nullopt;

  const Segments segments = SplitSegments(path);
  const Route* best = nullptr;
  for (const Route& route : routes.with_params) {
    // Equal counts mean that a parameter covers exactly one segment and never spans a slash.
    if (route.segments.size() != segments.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const Segment& s = route.segments[i];
      // A parameter refuses an empty segment, so "/users/" does not match "/users/:id".
      matches = s.param ? !segments[i].empty() : s.text == segments[i];
    }
    if (!matches) continue;
    if (best == nullptr) {
      best = &route;
      continue;
    }
    // At the first segment where the two differ in kind, the literal one wins.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      // For "/a/b", the route "/a/:x" beats "/:y/b": they first differ in kind at segment 0, where
      // "/a/:x" is literal. Routes that agree in kind throughout leave `best` as it is, so the
      // earlier registration wins.
      if (route.segments[i].param != best->segments[i].param) {
        if (!route.segments[i].param) best = &route;
        break;
      }
    }
  }
  if (best == nullptr) return std::nullopt;
  Match match{&best->chain, best->info, {}};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (best->segments[i].param) {
      // Values are copied because `segments` only views the caller's path, which the match may
      // outlive.
      match.params.emplace_back(best->segments[i].text, std::string(segments[i]));
    }
  }
  return match;
}

RouteTraits Router::Traits(std::string_view method, std::string_view path) const {
  auto match = Find(method, path);
  if (!match) return {.on_loop = true};
  return match->route->traits;
}

void Router::Dispatch(Context& c) const {
  auto match = Find(c.Method(), c.Path());
  Dispatch(c, match ? &*match : nullptr);
}

void Router::Dispatch(Context& c, const Match* found) const {
  if (found != nullptr) {
    // Parameters and route are set before Run() so that the gates and the handler can read them.
    c.SetParams(found->params);
    c.SetRoute(found->route);
    c.Run(found->chain);
    return;
  }
  const std::string& path = c.Path();
  // The root is left out because removing its only slash would leave an empty path.
  if (path != "/" && !path.empty()) {
    std::string toggled = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    if (Find(c.Method(), toggled)) {
      // The lookup uses the decoded path, but the redirect is built from the raw one to keep the
      // client's escapes: "/a%20b/" is looked up as "/a b" and redirected to "/a%20b".
      std::string location = ToggleTrailingSlash(c.RawPath());
      if (!c.RawQuery().empty()) location += "?" + c.RawQuery();
      bool get = c.Method() == "GET";
      // A 307 makes the client repeat the same method and body, which a 301 does not guarantee for
      // methods such as POST.
      c.SetStatus(get ? 301 : 307);
      c.SetHeader("Location", location);
      if (get) {
        c.SetHeader("Content-Type", "text/html; charset=utf-8");
        // The location contains text sent by the client, so it is escaped before it enters the
        // attribute.
        c.AppendBody("<a href=\"" + EscapeHtml(location) + "\">Moved Permanently</a>.\n\n");
      }
      return;
    }
  }
  AnswerNoRoute(c);
}

std::vector<const RouteInfo*> Router::Table() const {
  std::vector<const RouteInfo*> out;
  out.reserve(table_.size());
  for (const auto& info : table_) out.push_back(info.get());
  return out;
}

void AnswerNoRoute(Context& c) {
  c.SetStatus(404);
  c.SetHeader("Content-Type", "text/plain");
  c.AppendBody("404 page not found");
}

}  // namespace folio::frame
