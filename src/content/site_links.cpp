/*
 * Builds public addresses from a configured base URL and path template, and extracts a bare host
 * name from that URL. ItemLink joins SiteRoot with the filled-in template, encoding slugs through
 * the same helper as PercentEncoded. SiteHost falls back to "localhost" when DnsName rejects what
 * it cut out.
 */
#include "content/site_links.hpp"

#include "frame/ascii.hpp"

namespace folio::content {
namespace {

bool Unreserved(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

void AppendPercentEncoded(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    if (Unreserved(ch)) {
      out.push_back(ch);
      continue;
    }
    // char may be signed; without the cast a byte such as 0xE4 could give a negative index into
    // kHex instead of "%E4".
    const auto byte = static_cast<unsigned char>(ch);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
}

// Expects lower-cased text, since capitals fail the check.
bool DnsName(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.front() == '-') {
    return false;
  }
  for (char ch : host) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string PercentEncoded(std::string_view text) {
  std::string out;
  AppendPercentEncoded(out, text);
  return out;
}

std::string SiteRoot(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string SiteHost(std::string_view base_url) {
  std::string_view rest = base_url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  // The order of cuts matters: the path goes first as it may hold "@", then the user information
  // as it may hold ":". "u:p@Blog:80/x" shrinks to "u:p@Blog:80", "Blog:80", "Blog" and finally
  // "blog".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  const std::string host = frame::AsciiLower(rest);
  return DnsName(host) ? host : "localhost";
}

std::string ItemLink(std::string_view base_url, std::string_view path_template,
                     std::string_view slug, std::uint64_t id) {
  std::string out = SiteRoot(base_url);
  // One pass from left to right, so inserted text is never searched for placeholders. Other
  // template characters, including unknown placeholders, are copied unencoded.
  while (!path_template.empty()) {
    if (path_template.starts_with("{slug}")) {
      AppendPercentEncoded(out, slug);
      path_template.remove_prefix(6);
    } else if (path_template.starts_with("{id}")) {
      out += std::to_string(id);
      path_template.remove_prefix(4);
    } else {
      out.push_back(path_template.front());
      path_template.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace folio::content
