// The answers that folio-server gives the black-box suites, kept for the check against
// docs/openapi.yaml (tests/openapi). When FOLIO_EXCHANGE_LOG names a directory, every round trip
// to a port where a folio-server child listens appends one JSON line to
// <dir>/exchanges-<pid>.jsonl: method, path (no query), status, content type, the names of the
// cookies set, and the body.
#pragma once

#include <cstdint>

#include "support/http_client.hpp"

namespace folio::testing {

// Ports where a folio-server started by this process listens (ServerProcess marks them).
void MarkFolioServerPort(std::uint16_t port);
void UnmarkFolioServerPort(std::uint16_t port);

// Appends the exchange when recording is on and `port` is a folio-server's.
void RecordExchange(std::uint16_t port, const HttpRequest& request, const HttpResponse& response);

}  // namespace folio::testing
