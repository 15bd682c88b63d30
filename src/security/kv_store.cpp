/*
 * Resolves the store through the current ProcessState: whichever comes first, Install or the first
 * GetInstance, decides the store there, and a later Install gets an error.
 */
#include "security/kv_store.hpp"

#include "frame/process_state.hpp"
#include "security/memory_kv_store.hpp"

namespace folio::security {

KVStore& KvStoreUtils::GetInstance() const {
  return frame::ProcessState::Current().GetOrMake<KVStore>(
      [] { return std::make_unique<MemoryKVStore>(); });
}

Result<void> KvStoreUtils::Install(std::unique_ptr<KVStore> store) const {
  if (store == nullptr) return Error("kv store: no store to install");
  if (!frame::ProcessState::Current().SetIfAbsent(store)) {
    return Error("kv store: a store is already in use");
  }
  return Ok();
}

}  // namespace folio::security
