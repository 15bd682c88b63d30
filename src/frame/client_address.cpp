/*
 * Works out which address a request came from when proxies may stand in between. Configured
 * networks are parsed into a 16-byte form and published as one immutable list. A request loads
 * that list, gathers its X-Forwarded-For values and, starting from the socket's peer, walks them
 * from the right for as long as the address reached lies in a listed network. IPv4 and IPv6 share
 * one byte compare. While the list is empty, as it is at first, the peer's address is the answer.
 */
#include "frame/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "frame/ascii.hpp"
#include "frame/env.hpp"

namespace folio::frame {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The address as 16 bytes (IPv4 mapped into IPv6); false when it is no address.
bool ParseAddressBytes(std::string_view text, std::array<std::uint8_t, 16>& out, bool* is_v4) {
  // 45 characters is the longest IPv6 text, one with a dotted IPv4 tail, so longer input is
  // refused before it is copied.
  if (text.empty() || text.size() > 45) return false;
  // inet_pton needs a terminating zero, which a view does not promise.
  const std::string z(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    out = {};
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    // Tells how the text was written, not what the bytes hold: an IPv4-mapped IPv6 text yields the
    // same bytes but reports false.
    if (is_v4 != nullptr) *is_v4 = true;
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, z.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    if (is_v4 != nullptr) *is_v4 = false;
    return true;
  }
  return false;
}

// Compares whole bytes, then the leading bits of the last one. With prefix 100, twelve bytes must
// match in full and the thirteenth under the mask 0xf0. Prefix 0 matches every address, IPv4
// included. Bits of the network beyond the prefix are masked out, so ParseCidr need not clear
// them.
bool Contains(const Cidr& net, const std::array<std::uint8_t, 16>& addr) {
  int bits = net.prefix;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((net.bytes[i] & mask) != (addr[i] & mask)) return false;
  }
  return true;
}

bool IsTrusted(std::string_view address, const std::vector<Cidr>& trusted) {
  std::array<std::uint8_t, 16> bytes{};
  // Text that is no address, such as an empty peer, is never trusted.
  if (!ParseAddressBytes(address, bytes, nullptr)) return false;
  for (const Cidr& net : trusted) {
    if (Contains(net, bytes)) return true;
  }
  return false;
}

// Published whole once at start-up (or by a test), read by every request.
std::atomic<std::shared_ptr<const std::vector<Cidr>>>& TrustedList() {
  // Starts with an empty list, not a null pointer, so readers can dereference what they load
  // without a check.
  static std::atomic<std::shared_ptr<const std::vector<Cidr>>> list{
      std::make_shared<const std::vector<Cidr>>()};
  return list;
}

}  // namespace

Result<Cidr> ParseCidr(std::string_view text) {
  text = TrimBlanks(text);
  const std::size_t slash = text.find('/');
  const std::string_view host = text.substr(0, slash);
  Cidr out;
  bool is_v4 = false;
  if (!ParseAddressBytes(host, out.bytes, &is_v4)) {
    return Error("not an address: \"" + std::string(host) + "\"");
  }
  const int max_bits = is_v4 ? 32 : 128;
  int bits = max_bits;
  if (slash != std::string_view::npos) {
    auto n = EnvUtils::ParseInt(text.substr(slash + 1));
    // The sign is refused separately because "+8" or "-0" could otherwise pass as a number in
    // range.
    if (!n || *n < 0 || *n > max_bits || text.substr(slash + 1).starts_with('+') ||
        text.substr(slash + 1).starts_with('-')) {
      return Error("not a prefix length: \"" + std::string(text) + "\"");
    }
    bits = static_cast<int>(*n);
  }
  // IPv4 bits sit behind the 96 bits of the mapped prefix: an IPv4 /8 becomes 104, and an IPv4 /0
  // becomes 96, which covers all of IPv4 but no other IPv6 address.
  out.prefix = is_v4 ? 96 + bits : bits;
  return out;
}

Result<std::vector<Cidr>> ParseCidrList(std::string_view text) {
  std::vector<Cidr> out;
  while (!TrimBlanks(text).empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = TrimBlanks(text.substr(0, comma));
    // Moves past the entry before it is examined, so that `continue` on an empty one, as in
    // "a,,b", cannot loop forever.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    auto cidr = ParseCidr(entry);
    // One bad entry fails the whole list; the entries before it are not returned.
    if (!cidr) return std::move(cidr).error();
    out.push_back(*cidr);
  }
  return out;
}

std::string CanonicalAddress(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  bool is_v4 = false;
  if (!ParseAddressBytes(text, bytes, &is_v4)) return {};
  // Judged by the bytes, so that an IPv4 address and its mapped IPv6 spelling give the same text.
  const bool mapped =
      std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }) &&
      bytes[10] == 0xff && bytes[11] == 0xff;
  char buf[INET6_ADDRSTRLEN] = {};
  if (mapped) {
    ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::string ResolveClientAddress(std::string_view peer,
                                 const std::vector<std::string_view>& forwarded_for,
                                 const std::vector<Cidr>& trusted) {
  std::string current(peer);
  if (trusted.empty() || !IsTrusted(current, trusted)) return current;
  // The hops, right-most first: each trusted hop vouches for the one written to its left.
  std::vector<std::string_view> hops;
  // Several header fields are read as one list in order of arrival, so the last entry of the last
  // field is the nearest hop.
  for (std::string_view header : forwarded_for) {
    while (!header.empty()) {
      const std::size_t comma = header.find(',');
      hops.push_back(TrimBlanks(header.substr(0, comma)));
      header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    }
  }
  // With trusted proxies P1 and P2, peer P1 and the header "X, C, P2", the walk goes from P1 to P2
  // to C and stops there; X is never looked at. If all hops are trusted, the left-most one is the
  // result.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    std::string next = CanonicalAddress(*it);
    // A trusted proxy that wrote no address leaves its own as the best known.
    if (next.empty()) break;
    current = std::move(next);
    if (!IsTrusted(current, trusted)) break;
  }
  return current;
}

Result<void> LoadTrustedProxies() {
  auto list = ParseCidrList(Env.Get("TRUSTED_PROXIES"));
  if (!list) return Error::Wrap("TRUSTED_PROXIES", list.error());
  // Reached after the whole value has parsed, so a failure leaves the list in effect untouched.
  SetTrustedProxies(std::move(*list));
  return Ok();
}

void SetTrustedProxies(std::vector<Cidr> trusted) {
  TrustedList().store(std::make_shared<const std::vector<Cidr>>(std::move(trusted)));
}

std::string ClientAddress(const Context& c) {
  // Loaded once, so the check and the walk use the same list, and the pointer keeps it alive if
  // SetTrustedProxies replaces it meanwhile.
  const auto trusted = TrustedList().load();
  if (trusted->empty()) return c.PeerAddress();
  std::vector<std::string_view> forwarded;
  // Goes through all the fields because Context::Header() returns just the first of a name, which
  // would lose the hops nearest to this server.
  for (const auto& h : c.Headers()) {
    if (EqualsIgnoreCase(h.name, "X-Forwarded-For")) forwarded.push_back(h.value);
  }
  return ResolveClientAddress(c.PeerAddress(), forwarded, *trusted);
}

}  // namespace folio::frame
