#include "frame/client_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folio::frame {
namespace {

std::vector<Cidr> Trusted(std::string_view list) {
  auto parsed = ParseCidrList(list);
  EXPECT_TRUE(parsed) << parsed.error().Text();
  return parsed ? *parsed : std::vector<Cidr>{};
}

TEST(ClientAddressTest, ParsesCidrLists) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::size_t count;
  } cases[] = {
      {"empty", "", true, 0},
      {"blanks and empty entries", " , ,", true, 0},
      {"one address", "10.0.0.1", true, 1},
      {"networks of both kinds", "10.0.0.0/8, 192.168.1.0/24,::1,fd00::/8", true, 4},
      {"prefix too long", "10.0.0.0/33", false, 0},
      {"v6 prefix too long", "::/129", false, 0},
      {"signed prefix", "10.0.0.0/+8", false, 0},
      {"no address", "proxy.example", false, 0},
      {"one bad entry spoils the list", "10.0.0.1, nope", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseCidrList(c.text);
    EXPECT_EQ(parsed.ok(), c.ok);
    if (parsed) {
      EXPECT_EQ(parsed->size(), c.count);
    }
  }
}

// The peer, or the right-most address that no trusted proxy wrote; what a client writes to the
// left of the real chain is never believed.
TEST(ClientAddressTest, WalksForwardedForFromTheRight) {
  const std::vector<Cidr> trusted = Trusted("10.0.0.0/8, 2001:db8:ffff::/48");
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::string_view> forwarded;
    std::string want;
  } cases[] = {
      {"untrusted peer, header ignored", "203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
      {"trusted peer, one hop", "10.0.0.2", {"198.51.100.1"}, "198.51.100.1"},
      {"spoofed entry left of the real one", "10.0.0.2", {"1.2.3.4, 198.51.100.1"}, "198.51.100.1"},
      {"two trusted proxies", "10.0.0.2", {"1.2.3.4, 198.51.100.1, 10.9.9.9"}, "198.51.100.1"},
      {"chain over two headers", "10.0.0.2", {"1.2.3.4", "198.51.100.1, 10.1.1.1"}, "198.51.100.1"},
      {"trusted peer, no header", "10.0.0.2", {}, "10.0.0.2"},
      {"every hop trusted", "10.0.0.2", {"10.3.3.3, 10.4.4.4"}, "10.3.3.3"},
      {"garbage written by the client behind a trusted hop",
       "10.0.0.2",
       {"nonsense, 10.5.5.5"},
       "10.5.5.5"},
      {"IPv6 proxy and client", "2001:db8:ffff::1", {"2001:DB8:1::7"}, "2001:db8:1::7"},
      {"IPv4-mapped hop", "10.0.0.2", {"::ffff:198.51.100.7"}, "198.51.100.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveClientAddress(c.peer, c.forwarded, trusted), c.want);
  }
  EXPECT_EQ(ResolveClientAddress("10.0.0.2", {"198.51.100.1"}, {}), "10.0.0.2");
}

TEST(ClientAddressTest, CanonicalText) {
  EXPECT_EQ(CanonicalAddress("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(CanonicalAddress("2001:0DB8:0000::0001"), "2001:db8::1");
  EXPECT_EQ(CanonicalAddress("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(CanonicalAddress("localhost"), "");
}

}  // namespace
}  // namespace folio::frame
