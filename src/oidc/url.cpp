#include "oidc/url.hpp"

#include <optional>
#include <vector>

#include "frame/form_encoding.hpp"
#include "oidc/uri_reference.hpp"

namespace folio::oidc {
namespace {

bool HasControlByte(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string UrlUtils::BuildUrl(std::string_view base_url,
                               const std::map<std::string, std::string>& query_params) const {
  if (HasControlByte(base_url)) return std::string(base_url);
  // The first "#" starts the fragment and the first "?" before it the query; the rest must then
  // be a reference without a query. The query itself is only split into pairs, so that pairs
  // that do not decode can be dropped rather than failing the whole address.
  std::size_t hash = base_url.find('#');
  std::string_view head = base_url.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? "" : base_url.substr(hash);
  std::size_t question = head.find('?');
  std::string_view before_query = head.substr(0, question);
  std::optional<std::string_view> query;
  if (question != std::string_view::npos) query = head.substr(question + 1);
  if (!IsUriReference(std::string(before_query) + std::string(fragment))) {
    return std::string(base_url);
  }

  std::map<std::string, std::vector<std::string>> pairs;
  if (query) {
    for (auto& [key, value] : frame::DecodeForm(*query)) pairs[key].push_back(std::move(value));
  }
  for (const auto& [key, value] : query_params) pairs[key] = {value};

  std::string encoded;
  for (const auto& [key, values] : pairs) {
    for (const auto& value : values) {
      if (!encoded.empty()) encoded.push_back('&');
      encoded += frame::FormEscape(key);
      encoded.push_back('=');
      encoded += frame::FormEscape(value);
    }
  }

  std::string out(before_query);
  // An empty query keeps a "?" only where the address already had one.
  if (!encoded.empty() || (query && query->empty())) out.push_back('?');
  out += encoded;
  out += fragment;
  return out;
}

}  // namespace folio::oidc
