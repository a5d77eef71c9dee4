#include "accounts/passwords.hpp"

#include <climits>
#include <cstdint>
#include <vector>

#include "accounts/codecs.hpp"
#include "accounts/crypto.hpp"
#include "json/convert.hpp"

namespace vasmid::accounts {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;

// Empty fields are kept, so "a$$b" gives three parts and empty text gives one. The parts are views
// into s.
std::vector<std::string_view> split_dollar(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find('$');
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The fields of a hash text that a check can derive against.
struct StoredHash {
  int count;
  std::string salt;
  std::string key;
};

// nullopt for every malformed text.
std::optional<StoredHash> parse_hash(std::string_view stored) noexcept {
  try {
    const auto fields = split_dollar(stored);
    if (fields.size() != 4) return std::nullopt;
    // Decimal with the lenient integer syntax (" 1000", "+1_000").
    const std::int64_t count = json::to_integer(json::Value(fields[1]));
    if (count < 1 || count > INT_MAX) return std::nullopt;
    std::optional<std::string> salt = base64_decode(fields[2]);
    std::optional<std::string> key = base64_decode(fields[3]);
    if (!salt || !key) return std::nullopt;
    return StoredHash{static_cast<int>(count), std::move(*salt), std::move(*key)};
  } catch (...) {
    // No cancellation can pass through this synchronous code; every failure means "unusable".
    return std::nullopt;
  }
}

bool matches(std::string_view password, const StoredHash& hash) noexcept {
  try {
    return constant_time_equal(pbkdf2_sha256(password, hash.salt, hash.count, kKeyBytes), hash.key);
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string hash_password(std::string_view password, std::string_view salt) {
  // fresh must outlive s, which may point into it. A given salt makes the result repeatable.
  const std::string fresh = salt.empty() ? random_bytes(kSaltBytes) : std::string();
  const std::string_view s = salt.empty() ? std::string_view(fresh) : salt;
  const std::string key = pbkdf2_sha256(password, s, ITERATIONS, kKeyBytes);
  return "pbkdf2$" + std::to_string(ITERATIONS) + "$" + base64_encode(s) + "$" + base64_encode(key);
}

bool verify_password(std::string_view password, std::string_view stored) noexcept {
  const std::optional<StoredHash> hash = parse_hash(stored);
  return hash && matches(password, *hash);
}

const std::string& dummy_hash() {
  static const std::string text = "pbkdf2$" + std::to_string(ITERATIONS) + "$" + base64_encode(random_bytes(kSaltBytes)) +
                                  "$" + base64_encode(random_bytes(kKeyBytes));
  return text;
}

bool check_password(std::string_view password, const std::optional<std::string>& stored) {
  // A text that cannot be derived against (malformed by hand) would answer
  // at once and so tell that the name exists: it costs the dummy's derivation.
  const std::optional<StoredHash> hash = stored ? parse_hash(*stored) : std::nullopt;
  if (!hash) {
    (void)verify_password(password, dummy_hash());
    return false;
  }
  return matches(password, *hash);
}

}  // namespace vasmid::accounts
