/*
 * Checks who may speak for a client behind a proxy. A comma-separated list is parsed into trusted
 * addresses and ranges, trusts() answers for one address, and resolve() turns the peer, the
 * connection's scheme and the forwarded headers into the client and scheme to report. Headers
 * count only when the peer itself is trusted. The last test changes the process environment and
 * unsets the variable before it checks the default list.
 */
#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vasmid::net {
namespace {

TEST(TrustedProxies, AddressesAndRanges) {
  const auto t = TrustedProxies::parse(" 127.0.0.1 , ::1, 10.0.0.0/8, fd00::/8, 192.168.1.7/32");
  struct Case {
    std::string address;
    bool trusted;
  } cases[] = {
      {"127.0.0.1", true},  {"127.0.0.2", false}, {"::1", true},         {"[::1]", true},
      {"10.1.2.3", true},   {"11.0.0.1", false},  {"fd12::1", true},     {"fe80::1", false},
      {"192.168.1.7", true}, {"192.168.1.8", false}, {"::ffff:10.0.0.1", true}, {"", false},
      {"not an address", false}, {"127.0.0.1:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(t.trusts(c.address), c.trusted);
  }
  EXPECT_TRUE(TrustedProxies::parse("*").trusts("203.0.113.9"));
  EXPECT_FALSE(TrustedProxies::parse("").trusts("127.0.0.1"));
  // A prefix may not exceed the address width, 32 or 128 bits, nor be empty or non-numeric.
  for (const char* bad : {"10.0.0.0/33", "nonsense", "1.2.3.4/", "::1/129", "10.0.0.0/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(TrustedProxies::parse(bad), std::invalid_argument);
  }
}

TEST(TrustedProxies, ClientAndSchemeOnlyFromTrustedPeers) {
  const auto t = TrustedProxies::parse(std::string(TrustedProxies::kDefault) + ",10.0.0.0/8");
  struct Case {
    std::string name, peer, xff, proto, client, scheme;
  } cases[] = {
      {"untrusted peer: headers ignored", "203.0.113.5", "1.2.3.4", "https", "203.0.113.5", "http"},
      {"trusted peer, one hop", "127.0.0.1", "1.2.3.4", "https", "1.2.3.4", "https"},
      {"no headers", "127.0.0.1", "", "", "127.0.0.1", "http"},
      {"several hops: right-most untrusted", "127.0.0.1", "6.6.6.6, 1.2.3.4, 10.0.0.2", "", "1.2.3.4", "http"},
      {"spoofed left entry does not win", "127.0.0.1", "9.9.9.9, 5.5.5.5", "", "5.5.5.5", "http"},
      {"all trusted: the left-most", "::1", "10.0.0.3, 127.0.0.1", "", "10.0.0.3", "http"},
      {"proto is the whole trimmed value", "127.0.0.1", "", "  https ", "127.0.0.1", "https"},
      {"proto list is no https", "127.0.0.1", "", "https, http", "127.0.0.1", "https, http"},
      {"proto case kept", "127.0.0.1", "", "HTTPS", "127.0.0.1", "HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    // An empty column leaves the header out altogether, rather than sending it blank.
    if (!c.xff.empty()) h.add("X-Forwarded-For", c.xff);
    if (!c.proto.empty()) h.add("x-forwarded-proto", c.proto);
    const auto r = t.resolve(c.peer, "http", h);
    EXPECT_EQ(r.client, c.client);
    EXPECT_EQ(r.scheme, c.scheme);
  }
  Headers split;
  split.add("X-Forwarded-For", "7.7.7.7");
  split.add("X-Forwarded-For", "8.8.8.8");
  EXPECT_EQ(t.resolve("127.0.0.1", "http", split).client, "8.8.8.8");
  // Two X-Forwarded-Proto lines are one list, whichever comes first.
  split.add("X-Forwarded-Proto", "https");
  split.add("X-Forwarded-Proto", "http");
  EXPECT_EQ(t.resolve("127.0.0.1", "http", split).scheme, "https, http");
}

TEST(TrustedProxies, FromEnvironment) {
  ::setenv("VASMID_TRUSTED_PROXIES", "192.0.2.1", 1);
  auto t = TrustedProxies::from_env();
  EXPECT_TRUE(t.trusts("192.0.2.1"));
  EXPECT_FALSE(t.trusts("127.0.0.1"));
  ::unsetenv("VASMID_TRUSTED_PROXIES");
  // Unset, the variable gives way to the default list with both loopback addresses.
  t = TrustedProxies::from_env();
  EXPECT_TRUE(t.trusts("127.0.0.1"));
  EXPECT_TRUE(t.trusts("::1"));
}

}  // namespace
}  // namespace vasmid::net
