#include "security/kv_store.hpp"

#include <mutex>

#include "security/memory_kv_store.hpp"

namespace folio::security {
namespace {

// Deliberately never destroyed: request threads may still use the store while the process exits.
KVStore* kvStore = nullptr;
std::once_flag kvStoreOnce;

}  // namespace

KVStore& KvStoreUtils::GetInstance() const {
  std::call_once(kvStoreOnce, [] { kvStore = std::make_unique<MemoryKVStore>().release(); });
  return *kvStore;
}

Result<void> KvStoreUtils::Install(std::unique_ptr<KVStore> store) const {
  if (store == nullptr) return Error("kv store: no store to install");
  bool installed = false;
  std::call_once(kvStoreOnce, [&] {
    kvStore = store.release();
    installed = true;
  });
  if (!installed) return Error("kv store: a store is already in use");
  return Ok();
}

}  // namespace folio::security
