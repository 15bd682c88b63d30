// The choice of the process's short-lived store, made once at start-up before serving.
#pragma once

#include "frame/result.hpp"

namespace folio::app {

// Reads STORE_DRIVER: "memory" (or empty) keeps the in-memory store; "redis" installs the Redis
// store at REDIS_URL and logs where it is (without user or password). Fails for another driver,
// or a missing or malformed REDIS_URL; no error text holds the password. Connects to nothing: a
// Redis that is down now fails only the calls that need it, until it is back.
Result<void> InstallStore();

}  // namespace folio::app
