// The address of the client behind a request: the socket's peer, unless that peer is a proxy the
// operator trusts (TRUSTED_PROXIES, comma-separated CIDRs), in which case the right-most address
// of X-Forwarded-For that no trusted proxy wrote. Spoofed entries to the left of the real ones
// are never reached, since the walk stops at the first hop that is not trusted.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/context.hpp"
#include "frame/result.hpp"

namespace folio::frame {

// An IPv4 or IPv6 network; IPv4 is held as its IPv4-mapped IPv6 form, so one compare serves both.
struct Cidr {
  std::array<std::uint8_t, 16> bytes{};
  int prefix = 0;  // bits of `bytes` that must match (96 + n for IPv4 /n)
};

// "a.b.c.d", "a.b.c.d/n", "x::y" or "x::y/n"; fails for anything else.
Result<Cidr> ParseCidr(std::string_view text);
// The comma-separated list; blanks around entries are ignored, an empty list is no proxy.
Result<std::vector<Cidr>> ParseCidrList(std::string_view text);

// The address in canonical text (IPv4-mapped IPv6 written as IPv4); empty when `text` is not an
// address.
std::string CanonicalAddress(std::string_view text);

// The client's address as described above; `forwarded_for` holds the X-Forwarded-For values in
// the order they arrived. Returns `peer` unchanged when the peer is not trusted.
std::string ResolveClientAddress(std::string_view peer,
                                 const std::vector<std::string_view>& forwarded_for,
                                 const std::vector<Cidr>& trusted);

// Reads TRUSTED_PROXIES once, at start-up, before any request is served; fails (and keeps no
// proxy) when the value does not parse.
Result<void> LoadTrustedProxies();
// For tests: the trusted proxies in effect from now on.
void SetTrustedProxies(std::vector<Cidr> trusted);

// The client address of the request, by the proxies loaded at start-up.
std::string ClientAddress(const Context& c);

}  // namespace folio::frame
