#pragma once
// The trusted-proxy rule: X-Forwarded-For and X-Forwarded-Proto count only
// when the connection's peer is a trusted address.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace vasmid::net {

class TrustedProxies {
 public:
  // The setting: comma-separated addresses and CIDR ranges (IPv4 and IPv6,
  // blanks around entries allowed); "*" trusts every peer; the empty text
  // trusts none. Throws std::invalid_argument naming a malformed entry.
  static TrustedProxies parse(std::string_view setting);
  // VASMID_TRUSTED_PROXIES, or kDefault when it is not set.
  static TrustedProxies from_env();
  static constexpr std::string_view kDefault = "127.0.0.1,::1";

  TrustedProxies() = default;  // trusts none

  // True when the address text (IPv4, IPv6, IPv4-mapped IPv6) is trusted.
  // Text that is no address is never trusted.
  bool trusts(std::string_view address) const;

  // Client address and scheme of a request from peer over a connection of
  // scheme ("http"/"https"). From a trusted peer: the client is the right-most
  // X-Forwarded-For entry that is not itself trusted (the left-most one when
  // all are); the scheme is X-Forwarded-Proto's whole value, trimmed, as it
  // stands (so "https, http" or "HTTPS" is no "https").
  struct Resolved {
    std::string client;
    std::string scheme;
  };
  Resolved resolve(std::string_view peer, std::string_view scheme, const Headers& headers) const;

 private:
  struct Range {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    int prefix_bits = 128;
  };
  bool all_ = false;
  std::vector<Range> ranges_;
};

// Whether a request came over HTTPS, for the Secure flag of a cookie: its
// scheme (after the trusted-proxy rule) is "https", or it carries an
// X-Forwarded-Proto of exactly "https". That header counts whoever sent it:
// it can only add the flag.
bool over_https(const Request& request);

}  // namespace vasmid::net
