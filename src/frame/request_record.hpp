// What the server notes of each answer: the request metrics (unless switched off) and, when
// asked for, one access-log line. Only the route pattern is written, never the path or the query
// (they can carry sign-in codes and `state` values), and no header or body.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "frame/context.hpp"

namespace folio::frame {

// Call when a request has been parsed and is about to run; pairs with RecordAnswer.
void RecordStart();

// Counts the answer in `c` (status, duration by its route) and, with `access_log`, writes
// msg=request method=… route=… status=… duration_ms=… bytes=… client=… [user_id=…] to the log;
// the client is the address behind the trusted proxies (frame/client_address.hpp).
// `bytes` is the size of the whole answer as written.
void RecordAnswer(const Context& c, std::chrono::nanoseconds duration, std::size_t bytes,
                  bool access_log);

// Counts an answer the server gave by itself to a request it would not parse (400, 413, 431).
void RecordRefusal(int status);

// The access-log fields of an answer, in order; for tests.
std::string AccessLine(const Context& c, std::chrono::nanoseconds duration, std::size_t bytes,
                       std::chrono::system_clock::time_point now);

}  // namespace folio::frame
