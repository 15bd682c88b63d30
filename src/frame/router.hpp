// Routes: groups with a path prefix and their own gates, method routes with single-segment
// ":name" parameters, and the answers for requests that match no route (404, or a redirect when
// only a trailing slash is in the way).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/context.hpp"

namespace folio::frame {

class Router;

// Routes under one prefix that share one gate list. A group is a small value bound to its
// router; gates attached to it never reach another group.
class RouteGroup {
 public:
  // A group below this one: prefix appended, `gates` after this group's own.
  RouteGroup Group(std::string_view prefix, HandlerChain gates = {}) const;
  // Adds a gate for the routes registered on this group from now on.
  void Use(Handler gate);
  // This group, its routes (and groups made from it) starting on the event loop.
  RouteGroup OnLoop() const;
  // This group, its routes (and groups made from it) reading at most `bytes` of body.
  RouteGroup WithBodyLimit(std::int64_t bytes) const;

  void GET(std::string_view path, Handler handler);
  void POST(std::string_view path, Handler handler);
  void PUT(std::string_view path, Handler handler);
  void DELETE(std::string_view path, Handler handler);
  // The chain is this group's gates, then `handler`.
  void Handle(std::string_view method, std::string_view path, Handler handler);

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, HandlerChain gates, RouteTraits traits)
      : router_(router), prefix_(std::move(prefix)), gates_(std::move(gates)), traits_(traits) {}

  Router* router_;
  std::string prefix_;
  HandlerChain gates_;
  RouteTraits traits_;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  RouteGroup Group(std::string_view prefix, HandlerChain gates = {});

  struct Match {
    const HandlerChain* chain;
    const RouteInfo* route;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // The route for `method` and the decoded `path`. Literal segments win over parameters.
  std::optional<Match> Find(std::string_view method, std::string_view path) const;

  // The traits of the route that Dispatch() would run; a request that matches no route is
  // answered on the event loop.
  RouteTraits Traits(std::string_view method, std::string_view path) const;

  // Runs the matching route's chain on `c`. Otherwise, when the path with a trailing slash
  // added or removed has a route for the same method, redirects there (301 for GET, 307 for
  // the rest, query kept); else answers 404 "404 page not found" as text/plain.
  void Dispatch(Context& c) const;
  // The same with the route already found for `c` (Find of its method and path); null when
  // none matched.
  void Dispatch(Context& c, const Match* found) const;

  // Every route in registration order.
  std::vector<const RouteInfo*> Table() const;

 private:
  friend class RouteGroup;
  struct Segment {
    std::string text;  // literal text, or the parameter's name
    bool param;
  };
  struct Route {
    std::vector<Segment> segments;
    HandlerChain chain;
    const RouteInfo* info;
  };
  struct LiteralRoute {
    HandlerChain chain;
    const RouteInfo* info;
  };
  // Looks keys up without copying them.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  template <typename T>
  using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;
  struct MethodRoutes {
    TextMap<LiteralRoute> literal;   // routes without parameters
    std::vector<Route> with_params;  // in registration order
  };

  void Add(std::string_view method, std::string_view path, HandlerChain chain, RouteTraits traits);

  // A handful of methods: a list compares faster than a hash.
  std::vector<std::pair<std::string, MethodRoutes>> methods_;
  std::vector<std::unique_ptr<RouteInfo>> table_;
};

// The answer to a path without a route: 404 "404 page not found" as text/plain.
void AnswerNoRoute(Context& c);

// The request path with percent-escapes decoded; nullopt when an escape is malformed.
std::optional<std::string> DecodePath(std::string_view raw);

}  // namespace folio::frame
