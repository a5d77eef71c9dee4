/*
 * Wraps OpenSSL's random source, SHA-256, HMAC and PBKDF2 so that callers pass and receive bytes
 * as strings and a failed library call becomes a CryptoError. Tokens and unbiased random numbers
 * both draw on random_bytes, and the hex variants encode the raw digests of their siblings. The
 * only state kept between calls is a pair of atomic counters, raised by each successful key
 * derivation and read by derivation_tally.
 */
#include "accounts/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "accounts/codecs.hpp"

namespace vasmid::accounts {
namespace {

// Key derivations run on worker threads too; relaxed order: counts only.
std::atomic<std::uint64_t> derivations_made{0};
std::atomic<std::uint64_t> iterations_made{0};

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (key.size() > INT_MAX) throw CryptoError("HMAC key too long");
  // A zero-length key still needs a valid pointer.
  static const unsigned char kNoKey = 0;
  const unsigned char* k = key.empty() ? &kNoKey : bytes_of(key);
  if (!HMAC(md, k, static_cast<int>(key.size()), bytes_of(message), message.size(), out, &len))
    throw CryptoError("HMAC failed");
  // The length is passed explicitly because a raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

// RAND_bytes takes an int count, hence the INT_MAX bound; n = 0 gives an empty string without
// asking the source.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > INT_MAX || (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1))
    throw CryptoError("secure random source failed");
  return out;
}

std::size_t random_below(std::size_t n) {
  if (n == 0) throw std::invalid_argument("random_below: empty range");
  // Reject the top partial block of 2^64 so that every residue is equally likely.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  // For n = 10 the remainder is 5, so limit is 2^64 - 6: the six highest values are drawn again
  // and the rest split evenly over 0 to 9.
  for (;;) {
    const std::string b = random_bytes(8);
    std::uint64_t v = 0;
    // The unsigned char matters: a negative char would sign-extend and overwrite the bytes already
    // shifted in.
    for (unsigned char c : b) v = v << 8 | c;
    if (v < limit) return static_cast<std::size_t>(v % n);
  }
}

std::string token_urlsafe(std::size_t nbytes) { return base64url_encode(random_bytes(nbytes), false); }

std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1) throw CryptoError("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }
std::string hmac_sha1(std::string_view key, std::string_view message) { return hmac(EVP_sha1(), key, message); }
std::string hmac_sha256(std::string_view key, std::string_view message) { return hmac(EVP_sha256(), key, message); }
std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return hex_lower(hmac_sha256(key, message));
}

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length) {
  if (iterations < 1) throw std::invalid_argument("PBKDF2 needs a positive iteration count");
  if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX) throw CryptoError("PBKDF2 input too long");
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw CryptoError("PBKDF2 failed");
  // Counted only after success, so rejected or failed derivations leave the tally alone.
  derivations_made.fetch_add(1, std::memory_order_relaxed);
  iterations_made.fetch_add(static_cast<std::uint64_t>(iterations), std::memory_order_relaxed);
  return out;
}

// The two loads are separate, so a derivation finishing on another thread may show in one number
// and not yet in the other.
DerivationTally derivation_tally() {
  return {derivations_made.load(std::memory_order_relaxed), iterations_made.load(std::memory_order_relaxed)};
}

// Unequal lengths return at once; for equal ones the time does not depend on where the bytes
// differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vasmid::accounts
