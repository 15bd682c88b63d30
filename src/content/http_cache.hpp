// Revalidation of public reads. A public answer gets a strong ETag computed from its bytes (so
// it changes with every version, label, author or parameter that shapes them) and
// "Cache-Control: public, max-age=0, must-revalidate"; a request whose If-None-Match holds that
// tag gets 304 with no body. A private answer (one that shows drafts) gets
// "Cache-Control: private, no-store" and no tag.
#pragma once

#include <string>
#include <string_view>

#include "frame/context.hpp"

namespace folio::content {

enum class Caching { kPublic, kPrivate };

inline constexpr char kPublicCacheControl[] = "public, max-age=0, must-revalidate";
inline constexpr char kPrivateCacheControl[] = "private, no-store";

// Applies the rules above to the answer `c` holds; answers other than 200 are left alone.
void ApplyCaching(frame::Context& c, Caching caching);

// The strong tag of `body`: a quoted hex digest.
std::string StrongETag(std::string_view body);

// Whether an If-None-Match value holds `etag` ("*", or a list compared weakly, as the field
// requires).
bool IfNoneMatchHolds(std::string_view if_none_match, std::string_view etag);

}  // namespace folio::content
