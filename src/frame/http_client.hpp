// Outgoing HTTP through libcurl. Every call uses a handle of its own, so no connection is shared
// between calls; certificates are verified, proxies come from the standard environment
// variables (http_proxy, https_proxy, all_proxy, no_proxy), and only http and https are spoken,
// redirects included.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/form_encoding.hpp"
#include "frame/result.hpp"

namespace folio::frame {

struct HttpOptions {
  // TCP and TLS set-up together.
  std::chrono::milliseconds connect_timeout{30'000};
  // The whole exchange, redirects included; a peer that never answers fails the call then.
  std::chrono::milliseconds total_timeout{60'000};
  // A longer reply body fails the call instead of being held in memory.
  std::size_t max_body = std::size_t{1} << 20;
  long max_redirects = 10;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;  // of the final reply; empty when it declared none
  std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// GET `url` with extra request headers. Fails when no reply could be read (no connection, TLS
// failure, time-out, too many redirects, body over the limit, a header with a line break); any
// status is a reply, not an error.
Result<HttpResponse> HttpGet(std::string_view url, const HttpHeaders& headers,
                             const HttpOptions& options);

// POST `form` form-encoded (fields in the order given) with the content type
// "application/x-www-form-urlencoded"; fails as HttpGet does.
Result<HttpResponse> HttpPostForm(std::string_view url, const FormFields& form,
                                  const HttpHeaders& headers, const HttpOptions& options);

}  // namespace folio::frame
