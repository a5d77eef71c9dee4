#pragma once
// The cryptographic primitives the accounts and the web layer share, on
// OpenSSL 3. Bytes travel in std::string; failures of OpenSSL itself (no
// entropy, an impossible key length) throw CryptoError.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vasmid::accounts {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// n bytes from the secure random source.
std::string random_bytes(std::size_t n);
// A uniformly chosen integer in [0, n), n > 0, by rejection sampling.
std::size_t random_below(std::size_t n);
// nbytes random bytes as base64url without padding (24 bytes: 32 characters).
std::string token_urlsafe(std::size_t nbytes);

std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hmac_sha1(std::string_view key, std::string_view message);
std::string hmac_sha256(std::string_view key, std::string_view message);
// 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// PBKDF2-HMAC-SHA256 (RFC 8018). iterations must be positive.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length);

// The PBKDF2 derivations this process has made so far, on any thread, and
// their iterations in all: what tests and benchmarks count a check's cost by.
struct DerivationTally {
  std::uint64_t derivations = 0;
  std::uint64_t iterations = 0;
  friend bool operator==(const DerivationTally&, const DerivationTally&) = default;
};
DerivationTally derivation_tally();

// Equal length and equal bytes, in a time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vasmid::accounts
