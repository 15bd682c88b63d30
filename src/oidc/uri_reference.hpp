// RFC 3986 syntax check of a URI reference, written out by hand: Boost.URL 1.81 trips
// assertions on some malformed input and takes "host:port/" with a non-numeric port for a host
// and a relative path.
#pragma once

#include <string_view>

namespace folio::oidc {

// True when `text` is a URI or a relative reference by RFC 3986, section 4.1 (IPv6 literals
// without zone identifiers). Only printable ASCII can be part of one.
bool IsUriReference(std::string_view text);

}  // namespace folio::oidc
