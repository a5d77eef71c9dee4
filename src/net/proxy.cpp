/*
 * Turns a comma-separated setting into address ranges and uses them to decide which client address
 * and scheme a request is credited with. The setting's entries and the addresses tested later pass
 * through one parser into the same 16-byte form, so matching is a comparison of leading bits.
 * Resolving a request tests the peer first and reads the forwarding headers only if it passes,
 * then puts the listed hops through the same test. The HTTPS check at the end works from the
 * request alone, without the ranges.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vasmid::net {

namespace {

// IPv4 becomes IPv4-mapped IPv6 so that one comparison covers both; "[::1]"
// brackets are accepted. The second value is 32 for IPv4 text, 128 for IPv6.
std::optional<std::pair<std::array<std::uint8_t, 16>, int>> parse_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, and a view cut out of a longer list has no terminator of
  // its own.
  const std::string s(text);
  std::array<std::uint8_t, 16> bytes{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    bytes[10] = bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, &v4, 4);
    return std::pair{bytes, 32};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
    return std::pair{bytes, 128};
  }
  return std::nullopt;
}

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t comma = s.find(',');
    // Without a comma, substr(0, npos) takes the whole rest. Empty items are kept, so "a,,b" gives
    // three and empty text gives one; both callers skip them.
    out.push_back(trim_blanks(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s = s.substr(comma + 1);
  }
  return out;
}

}  // namespace

TrustedProxies TrustedProxies::parse(std::string_view setting) {
  TrustedProxies t;
  for (std::string_view item : split_commas(setting)) {
    if (item.empty()) continue;
    if (item == "*") {
      t.all_ = true;
      continue;
    }
    std::string_view addr = item;
    std::optional<int> prefix;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      addr = item.substr(0, slash);
      const std::string bits(item.substr(slash + 1));
      char* end = nullptr;
      const long n = bits.empty() ? -1 : std::strtol(bits.c_str(), &end, 10);
      // The empty case is tested first because end is still null then. Text without digits leaves
      // end at its start, so "/x" fails on the 'x'.
      if (bits.empty() || *end != '\0' || n < 0 || n > 128) throw std::invalid_argument("trusted proxy entry is no address or range: " + std::string(item));
      prefix = static_cast<int>(n);
    }
    const auto parsed = parse_address(addr);
    if (!parsed || (prefix && *prefix > parsed->second))
      throw std::invalid_argument("trusted proxy entry is no address or range: " + std::string(item));
    Range r;
    r.bytes = parsed->first;
    // IPv4 sits behind 96 fixed bits of the mapped form, so an IPv4 /8 is stored as 8 + 96 = 104,
    // while an IPv6 /64 stays 64.
    r.prefix_bits = prefix ? *prefix + (128 - parsed->second) : 128;
    t.ranges_.push_back(r);
  }
  return t;
}

TrustedProxies TrustedProxies::from_env() {
  const char* v = std::getenv("VASMID_TRUSTED_PROXIES");
  return parse(v ? std::string_view(v) : kDefault);
}

bool TrustedProxies::trusts(std::string_view address) const {
  if (all_) return true;
  const auto parsed = parse_address(trim_blanks(address));
  if (!parsed) return false;
  const auto& a = parsed->first;
  for (const Range& r : ranges_) {
    // An IPv4 /12 is stored as 108 bits: 13 whole bytes and 4 more, compared under mask 0xF0. A
    // non-zero rest means full is at most 15, so the index stays inside the array.
    const int full = r.prefix_bits / 8, rest = r.prefix_bits % 8;
    if (std::memcmp(a.data(), r.bytes.data(), static_cast<std::size_t>(full)) != 0) continue;
    if (rest != 0) {
      const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
      if ((a[static_cast<std::size_t>(full)] & mask) != (r.bytes[static_cast<std::size_t>(full)] & mask)) continue;
    }
    return true;
  }
  return false;
}

TrustedProxies::Resolved TrustedProxies::resolve(std::string_view peer, std::string_view scheme,
                                                 const Headers& headers) const {
  Resolved out{std::string(peer), std::string(scheme)};
  if (peer.empty() || !trusts(peer)) return out;
  // Field lines of one name make one comma-separated value: lines "https" and
  // "http" read as "https, http", which is no https either.
  std::string proto;
  for (std::string_view line : headers.get_all("x-forwarded-proto")) {
    const std::string_view p = trim_blanks(line);
    if (p.empty()) continue;
    if (!proto.empty()) proto += ", ";
    proto += p;
  }
  if (!proto.empty()) out.scheme = std::move(proto);
  std::vector<std::string_view> hops;
  for (std::string_view line : headers.get_all("x-forwarded-for"))
    for (std::string_view hop : split_commas(line))
      if (!hop.empty()) hops.push_back(hop);
  if (hops.empty()) return out;
  // Each trusted proxy appends the address it saw; the first address from the
  // right that no trusted proxy vouches for is the client.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    // With hops A, B, P and only P trusted, the client is B. An entry that is no address is not
    // trusted either, so it ends the walk and is returned as its text.
    if (!trusts(*it)) {
      out.client = std::string(*it);
      return out;
    }
  }
  out.client = std::string(hops.front());
  return out;
}

bool over_https(const Request& request) {
  const std::optional<std::string_view> forwarded = request.header("x-forwarded-proto");
  return request.scheme == "https" || (forwarded && *forwarded == "https");
}

}  // namespace vasmid::net
