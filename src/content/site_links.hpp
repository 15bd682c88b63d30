// Addresses that feeds and sitemaps give out: the front-end's pages under BASE_URL, and the host
// name that permanent entry ids are minted under.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace folio::content {

// `base_url` without its trailing slashes: "https://blog.example.org".
std::string SiteRoot(std::string_view base_url);

// The host of `base_url`, lower-cased, without user information or port: "blog.example.org".
// A tag id's authority is a DNS name, so another host (an IPv6 literal, an empty one) gives
// "localhost".
std::string SiteHost(std::string_view base_url);

// `text` with every byte outside A-Z a-z 0-9 - . _ ~ percent-encoded (upper-case hex).
std::string PercentEncoded(std::string_view text);

// SiteRoot(base_url) followed by `path_template` with each "{slug}" replaced by the slug
// percent-encoded (every byte outside A-Z a-z 0-9 - . _ ~) and each "{id}" by the id.
std::string ItemLink(std::string_view base_url, std::string_view path_template,
                     std::string_view slug, std::uint64_t id);

}  // namespace folio::content
