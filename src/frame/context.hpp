// The request context handed to every gate and handler: the request as received, the
// request-scoped values that gates pass down the chain, the response being written, and the
// chain itself (Next() runs the rest; Abort() stops the elements that have not run yet).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/result.hpp"

namespace folio::metrics {
class RouteStats;
}

namespace folio::frame {

// A registered route: its method, its pattern as written ("/api/v1/user/u/:id") and its
// statistics.
// How the server runs a route.
struct RouteTraits {
  // False: the chain runs on the blocking pool. True: it starts on the connection's event loop,
  // so every element must either never block or call Context::Offload() before it does.
  bool on_loop = false;
  // Largest request body in bytes, below the server's own limit; 0 keeps the server's.
  std::int64_t max_body = 0;
};

struct RouteInfo {
  std::string method;
  std::string pattern;
  metrics::RouteStats* stats = nullptr;
  RouteTraits traits = {};
};

class Context;
using Handler = std::function<void(Context&)>;
using HandlerChain = std::vector<Handler>;

class Context {
 public:
  struct HeaderField {
    std::string name;
    std::string value;
  };

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- request ---
  const std::string& Method() const { return method_; }
  const std::string& Path() const { return path_; }           // without the query, escapes decoded
  const std::string& RawPath() const { return raw_path_; }    // as it arrived
  const std::string& RawQuery() const { return raw_query_; }  // after '?', undecoded
  const std::string& Body() const { return body_; }
  // First header of that name, matched without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Every header field as received, in order.
  std::span<const HeaderField> Headers() const { return {headers_.data(), header_count_}; }
  // The socket peer's address in canonical text (IPv4-mapped IPv6 as IPv4); empty when unknown.
  // It belongs to the connection and outlives Reset.
  const std::string& PeerAddress() const { return peer_address_; }
  void SetPeerAddress(std::string address) { peer_address_ = std::move(address); }
  // Value of the first cookie of that name over all Cookie headers, surrounding blanks removed,
  // quotes and percent-escapes left as they arrived; nullopt when there is none.
  std::optional<std::string> Cookie(std::string_view name) const;
  // A path parameter of the matched route (":id" is read as Param("id")); empty when absent.
  std::string_view Param(std::string_view name) const;
  // The route the request matched; null when it matched none.
  const RouteInfo* Route() const { return route_; }

  // --- request-scoped values ---
  void SetValue(const std::string& key, std::any value) { values_[key] = std::move(value); }
  // The value stored under `key` when it holds a T, else nullopt.
  template <typename T>
  std::optional<T> Value(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    return std::nullopt;
  }

  // --- response ---
  void SetStatus(int status) {
    status_ = status;
    written_ = true;
  }
  int Status() const { return status_; }
  // Replaces every header of that name (case-insensitive) with one field.
  void SetHeader(std::string_view name, std::string_view value);
  void AppendBody(std::string_view bytes);
  // Makes `bytes` the whole body without copying them: kept answers are sent this way. A later
  // AppendBody copies them first.
  void ShareBody(std::shared_ptr<const std::string> bytes);
  const std::string& ResponseBody() const { return shared_body_ ? *shared_body_ : response_body_; }
  // Adds a Set-Cookie header for cookie `name`; a later call for the same name replaces the
  // earlier header at its position. `header_value` is the whole field value ("name=v; path=/").
  void SetCookie(std::string_view name, std::string header_value);
  std::span<const HeaderField> ResponseHeaders() const {
    return {response_headers_.data(), response_header_count_};
  }
  const std::vector<std::pair<std::string, std::string>>& SetCookies() const { return cookies_; }
  // Drops the status, headers, cookies and body written so far.
  void ClearResponse();
  // True once anything set a status, a header, a cookie or a body.
  bool Written() const { return written_ || !ResponseBody().empty(); }

  // --- chain ---
  // Runs the remaining elements of the chain; returns when they have returned.
  void Next();
  // Stops the elements after the current one from running; the current one goes on.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  // Called before a step that may block, as `if (c.Offload()) return;`. On the blocking pool it
  // returns false and the step goes ahead. On an event loop it stops the chain and returns
  // true; the server then runs the whole chain again on the pool, so the elements before this
  // one must have changed nothing but this context.
  bool Offload();

  // --- set by the server before dispatch ---
  // Starts a new request: `target` is the origin form "/path?query"; every earlier request and
  // response field is cleared. The request's header fields follow through AddHeader.
  void Reset(std::string_view method, std::string target, std::string body);
  void AddHeader(std::string_view name, std::string_view value);
  // Reset and AddHeader for each of `headers`.
  void Reset(std::string_view method, std::string target, const std::vector<HeaderField>& headers,
             std::string body);
  void SetParams(std::vector<std::pair<std::string, std::string>> params) {
    params_ = std::move(params);
  }
  void SetRoute(const RouteInfo* route) { route_ = route; }
  // Runs `chain` from its first element.
  void Run(const HandlerChain* chain);
  // Whether the chain runs on the blocking pool (else on an event loop).
  void SetOnPool(bool on_pool) {
    on_pool_ = on_pool;
    on_loop_ = !on_pool;
  }
  bool OffloadRequested() const { return offload_requested_; }
  // Forgets what a chain stopped by Offload() did, the request itself kept.
  void PrepareRerun();

 private:
  std::string method_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  // Header fields are kept from one request of a connection to the next so that their strings'
  // buffers are reused; only the first *_count_ of them are in use.
  std::vector<HeaderField> headers_;
  std::size_t header_count_ = 0;
  std::string body_;
  std::string peer_address_;
  std::vector<std::pair<std::string, std::string>> params_;
  const RouteInfo* route_ = nullptr;
  std::map<std::string, std::any, std::less<>> values_;

  int status_ = 200;
  bool written_ = false;
  std::vector<HeaderField> response_headers_;
  std::size_t response_header_count_ = 0;
  std::vector<std::pair<std::string, std::string>> cookies_;  // (cookie name, field value)
  std::string response_body_;
  std::shared_ptr<const std::string> shared_body_;  // when set, the body instead of the above

  const HandlerChain* chain_ = nullptr;
  std::size_t index_ = 0;
  bool aborted_ = false;
  bool on_pool_ = false;
  bool on_loop_ = false;  // set by the server: a context it never placed is on neither
  bool offload_requested_ = false;
};

// A chain element that hands the chain to the blocking pool (see Context::Offload()): placed
// after gates that may answer on the event loop, before elements that block.
Handler UsePool();

// Called by every step that may wait (a write, a password hash, mail, a call to another
// service) before it starts, so that the chains of a route on the event loop run there up to
// their first such step and no further. Inside a chain on an event loop it stops that chain
// (Context::Offload()), which the server then runs again from its start on the blocking pool,
// and returns true: the step must not start, and fails with ErrMovedToPool(). Anywhere else
// (on the pool, outside a chain) it returns false.
bool MoveToPoolBeforeWaiting();
// What a step refused by MoveToPoolBeforeWaiting() fails with; nobody sees it, as the answer of
// the stopped chain is dropped.
Error ErrMovedToPool();
// True on a thread whose chain is being moved to the pool: what it still does is done again, so
// it logs nothing.
bool MovingToPool();

}  // namespace folio::frame
