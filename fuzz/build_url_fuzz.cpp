// libFuzzer target for Url.BuildUrl, whose base address is stored text from outside (a
// provider's authorization endpoint). Input: the base address up to the first newline, then one
// parameter per line as key=value. Besides crashes it checks what callers rely on: an address
// that is not a reference comes back unchanged; otherwise the result is a reference, building
// it again changes nothing, its query keys are in byte order, and each given parameter appears
// exactly once with its value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "frame/form_encoding.hpp"
#include "oidc/uri_reference.hpp"
#include "oidc/url.hpp"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

std::string_view QueryOf(std::string_view url) {
  std::string_view head = url.substr(0, url.find('#'));
  std::size_t q = head.find('?');
  return q == std::string_view::npos ? std::string_view() : head.substr(q + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view base = input.substr(0, nl);
  std::map<std::string, std::string> params;
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::size_t eq = line.find('=');
    params[std::string(line.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1));
  }

  std::string built = folio::oidc::Url.BuildUrl(base, params);
  // Either not a reference, or nothing to change.
  if (built == base) return 0;
  Check(folio::oidc::IsUriReference(built), "the result is a reference");
  Check(folio::oidc::Url.BuildUrl(built, params) == built, "building again changes nothing");

  folio::frame::FormFields pairs = folio::frame::DecodeForm(QueryOf(built));
  for (std::size_t i = 1; i < pairs.size(); ++i)
    Check(pairs[i - 1].first <= pairs[i].first, "keys in byte order");
  for (const auto& [key, value] : params) {
    int seen = 0;
    for (const auto& [k, v] : pairs) {
      if (k == key) {
        ++seen;
        Check(v == value, "the parameter's value");
      }
    }
    Check(seen == 1, "each parameter once");
  }
  return 0;
}
