#include "accounts/assets_fs.hpp"

#include <string>

namespace folio::accounts {

// Scans the entries for an exact path match; the view returned points at the entry's own bytes,
// and folders and missing paths give different errors.
Result<std::string_view> AssetTree::ReadFile(std::string_view path) const {
  for (const AssetEntry& entry : entries_) {
    if (entry.path != path) continue;
    if (entry.kind == AssetKind::kFolder) {
      return Error("read " + std::string(path) + ": is a folder");
    }
    return entry.data;
  }
  return Error("open " + std::string(path) + ": file does not exist");
}

}  // namespace folio::accounts
