/*
 * Performs one blocking GET or form POST through libcurl and returns the reply or a described
 * error. Both entry points first ask MoveToPoolBeforeWaiting whether to give up the current
 * thread, then share Perform. Perform checks the headers, sets up a new easy handle, runs the
 * transfer and translates its outcome. The reply body arrives through OnBody in a Sink on
 * Perform's stack. The sink, the header list and the form body are handed to curl as pointers, so
 * they must stay alive until the transfer ends.
 */
#include "frame/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "frame/context.hpp"

namespace folio::frame {
namespace {

// These deleters let unique_ptr release the curl objects on every early return.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init is not safe to race with other threads' first use.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What OnBody needs between calls. too_large records why a transfer was stopped, which curl's own
// error code would not tell.
struct Sink {
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // The check precedes the append, so body never grows past the limit. With a limit of 10 and 8
  // bytes held, a chunk of 2 fits and a chunk of 3 aborts.
  if (sink->body.size() + n > sink->max_body) {
    sink->too_large = true;
    return 0;  // makes curl abort the transfer
  }
  sink->body.append(data, n);
  return n;
}

bool HasLineBreak(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set. A NUL matters because the header line
  // is later passed as a C string and would be cut there.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// curl_slist_append leaves the list as it was when it fails.
bool Append(Slist& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  // Appending to a non-empty list returns the same head. Resetting to that pointer would free the
  // list still in use, so only the first node is adopted.
  if (list.get() == nullptr) list.reset(head);
  return true;
}

// The address as it may appear in an error text: without any user:password part.
std::string Redacted(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

Result<HttpResponse> Perform(std::string_view method, std::string_view url,
                             const std::string* form_body, const HttpHeaders& headers,
                             const HttpOptions& options) {
  // Prefix of the error messages below, built from the redacted address so that a password in the
  // URL is not repeated there.
  std::string what = std::string(method) + " " + Redacted(url);
  Slist list;
  for (const auto& [name, value] : headers) {
    // A line break in a value taken from a peer (an access token) would smuggle in headers.
    if (name.empty() || name.find(':') != std::string::npos || HasLineBreak(name) ||
        HasLineBreak(value)) {
      return Error(what + ": invalid request header");
    }
    if (!Append(list, name + ": " + value)) return Error(what + ": out of memory");
  }
  if (form_body != nullptr && !Append(list, "Content-Type: application/x-www-form-urlencoded")) {
    return Error(what + ": out of memory");
  }

  // Must come before curl_easy_init, which would otherwise do the global set-up itself, outside
  // the once guard.
  GlobalInitOnce();
  EasyHandle h(curl_easy_init());
  if (!h) return Error(what + ": cannot create an HTTP client");
  CURL* e = h.get();
  std::string url_text(url);
  Sink sink;
  sink.max_body = options.max_body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
  // Keeps curl from using signals for time-outs, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets have their own protocol list, so a reply cannot lead the client to another
  // scheme.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name, in addition to the chain check
  // above.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  // Closes the connection after the transfer instead of keeping it for reuse.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "folio");
  // This stops a reply whose declared length is too big before its body is read; OnBody catches
  // replies that declare no length.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  if (form_body != nullptr) {
    // The explicit size spares curl from measuring the body as a C string. POSTFIELDS selects POST
    // and does not copy the data.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, form_body->data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  CURLcode code = curl_easy_perform(e);
  // Tested before the general failure because an abort from OnBody surfaces as a mere write error.
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return Error(what + ": reply body exceeds " + std::to_string(options.max_body) + " bytes");
  }
  if (code != CURLE_OK) {
    // curl does not fill the buffer for every failure, so the fixed text for the code stands in.
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return Error(what + ": " + detail);
  }
  HttpResponse response;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  // The string belongs to the handle, so it is copied into the response before the handle is
  // released.
  char* content_type = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
      content_type != nullptr) {
    response.content_type = content_type;
  }
  response.body = std::move(sink.body);
  return response;
}

}  // namespace

Result<HttpResponse> HttpGet(std::string_view url, const HttpHeaders& headers,
                             const HttpOptions& options) {
  // Asked before anything is built or sent, so returning here leaves no exchange half done.
  if (MoveToPoolBeforeWaiting()) return ErrMovedToPool();
  return Perform("GET", url, nullptr, headers, options);
}

Result<HttpResponse> HttpPostForm(std::string_view url, const FormFields& form,
                                  const HttpHeaders& headers, const HttpOptions& options) {
  if (MoveToPoolBeforeWaiting()) return ErrMovedToPool();
  // This local owns the bytes that curl reads, and it outlives the call to Perform.
  std::string body = EncodeForm(form);
  return Perform("POST", url, &body, headers, options);
}

}  // namespace folio::frame
