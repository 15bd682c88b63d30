// The read-only asset tree compiled into the program. Its contents come from the files under
// assets/ at build time (embed_assets.cmake), so the server needs no files beside its binary.
#pragma once

#include <span>
#include <string_view>

#include "frame/result.hpp"

namespace folio::accounts {

enum class AssetKind { kFolder, kFile };

struct AssetEntry {
  std::string_view path;  // relative to the tree's root, no trailing slash: "assets/email"
  AssetKind kind;
  std::string_view data;  // a file's bytes; empty for a folder
};

class AssetTree {
 public:
  constexpr explicit AssetTree(std::span<const AssetEntry> entries) : entries_(entries) {}

  // The bytes of the file at exactly `path`; fails for a missing path and for a folder.
  Result<std::string_view> ReadFile(std::string_view path) const;

  std::span<const AssetEntry> Entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
};

// Holds exactly assets/, assets/email/ and assets/email/verification-code.tmpl.
extern const AssetTree AssetsFS;

}  // namespace folio::accounts
