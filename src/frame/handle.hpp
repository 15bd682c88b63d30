// The handler convention in one place: bind the request, call the service, answer with the
// envelope. A handler is then one call:
//
//   frame::Handle(c, BindUserLoginReq, [&](UserLoginReq req) { return service.UserLogin(req); },
//                 SetCookies);
#pragma once

#include <boost/json/value.hpp>
#include <type_traits>
#include <utility>

#include "frame/context.hpp"
#include "frame/envelope.hpp"
#include "frame/result.hpp"

namespace folio::frame {

// The request of an operation that takes no input.
struct NoRequest {};
inline Result<NoRequest> BindNothing(const Context&) { return NoRequest{}; }

// A follow-up that does nothing.
struct NoFollowUp {
  void operator()(Context&) const {}
  template <typename Resp>
  void operator()(Context&, const Resp&) const {}
};

// A response answered with 201 Created instead of 200.
struct Created {
  boost::json::value data;
};

namespace handle_detail {

template <typename T>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T>> {
  using type = T;
};

template <typename T>
boost::json::value Data(const T& resp) {
  return ToJson(resp);  // found next to the response type
}
inline boost::json::value Data(const boost::json::value& resp) { return resp; }

}  // namespace handle_detail

// `bind(c)` gives a Result<Req> (a failure is answered as it is, the service is not called);
// `call(req)` gives a Result<Resp> or Result<void>. On success `done(c, resp)` runs first (for
// cookies) and the answer is Ok("success", ToJson(resp)) (a boost::json::value as it is; a
// Created with 201), or null data for Result<void>. Every error is answered by resps::Answer: its
// ServiceError's code and message (and ErrorData), never its cause.
template <typename Bind, typename Call, typename Done = NoFollowUp>
void Handle(Context& c, Bind&& bind, Call&& call, Done&& done = {}) {
  auto req = std::forward<Bind>(bind)(c);
  if (!req) return resps::Answer(c, Result<void>(std::move(req).error()));
  auto resp = std::forward<Call>(call)(std::move(*req));
  using Resp = typename handle_detail::ResultValue<decltype(resp)>::type;
  if (!resp) return resps::Answer(c, Result<void>(std::move(resp).error()));
  if constexpr (std::is_void_v<Resp>) {
    done(c);
    resps::Answer(c, Result<void>());
  } else if constexpr (std::is_same_v<Resp, Created>) {
    done(c, *resp);
    resps::Custom(c, 201, "success", resp->data);
  } else {
    done(c, *resp);
    resps::Answer(c, Result<boost::json::value>(handle_detail::Data(*resp)));
  }
}

}  // namespace folio::frame
