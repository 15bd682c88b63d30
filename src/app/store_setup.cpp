/*
 * Chooses the key-value store from the environment. The memory driver returns before anything is
 * installed, so the store already in place stays; the redis path parses the URL, creates a store
 * and installs it, stopping at the first error. The log line comes last and so appears only after
 * a successful installation.
 */
#include "app/store_setup.hpp"

#include "frame/env.hpp"
#include "frame/log.hpp"
#include "security/kv_store.hpp"
#include "security/redis_kv_store.hpp"
#include "security/redis_url.hpp"

namespace folio::app {

Result<void> InstallStore() {
  const std::string driver = frame::Env.Get("STORE_DRIVER", "memory");
  if (driver == "memory") return Ok();
  // A mistyped driver would quietly give each instance a store of its own: refuse it instead.
  if (driver != "redis") {
    return Error("unsupported store driver, only memory and redis are supported");
  }
  const std::string url = frame::Env.Get("REDIS_URL");
  if (url.empty()) return Error("REDIS_URL is required when STORE_DRIVER is redis");
  auto endpoint = security::ParseRedisUrl(url);
  if (!endpoint) return endpoint.error();
  // Taken now because the next lines move the endpoint away.
  const std::string where = endpoint->Describe();
  security::RedisStoreOptions options;
  options.endpoint = std::move(*endpoint);
  auto store = security::RedisKVStore::Create(std::move(options));
  if (!store) return store.error();
  if (auto installed = security::KV.Install(std::move(*store)); !installed) return installed;
  log::Info("redis store at " + where);
  return Ok();
}

}  // namespace folio::app
