// Building an address with query parameters: the provider list's authorization links.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace folio::oidc {

class UrlUtils {
 public:
  // `base_url` with each of `query_params` set as the only value of its key, the other pairs of
  // its query kept; the query is written with keys in byte order, each key's values in their
  // order, form-encoded ("+" for a space). Scheme, authority, path and fragment stay as they
  // were. A `base_url` that is not a URI reference is returned unchanged; pairs of its query that
  // do not decode are dropped. Never fails.
  std::string BuildUrl(std::string_view base_url,
                       const std::map<std::string, std::string>& query_params) const;
};

inline constexpr UrlUtils Url{};

}  // namespace folio::oidc
