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

std::vector<std::string_view> split_dollar(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find('$');
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string hash_password(std::string_view password, std::string_view salt) {
  const std::string fresh = salt.empty() ? random_bytes(kSaltBytes) : std::string();
  const std::string_view s = salt.empty() ? std::string_view(fresh) : salt;
  const std::string key = pbkdf2_sha256(password, s, ITERATIONS, kKeyBytes);
  return "pbkdf2$" + std::to_string(ITERATIONS) + "$" + base64_encode(s) + "$" + base64_encode(key);
}

bool verify_password(std::string_view password, std::string_view stored) noexcept {
  try {
    const auto fields = split_dollar(stored);
    if (fields.size() != 4) return false;
    // Decimal with the lenient integer syntax (" 1000", "+1_000").
    const std::int64_t count = json::to_integer(json::Value(fields[1]));
    if (count < 1 || count > INT_MAX) return false;
    const auto salt = base64_decode(fields[2]);
    const auto expected = base64_decode(fields[3]);
    if (!salt || !expected) return false;
    const std::string derived = pbkdf2_sha256(password, *salt, static_cast<int>(count), kKeyBytes);
    return constant_time_equal(derived, *expected);
  } catch (...) {
    // No cancellation can pass through this synchronous code; every failure means "no match".
    return false;
  }
}

const std::string& dummy_hash() {
  static const std::string text = "pbkdf2$" + std::to_string(ITERATIONS) + "$" + base64_encode(random_bytes(kSaltBytes)) +
                                  "$" + base64_encode(random_bytes(kKeyBytes));
  return text;
}

bool check_password(std::string_view password, const std::optional<std::string>& stored) {
  if (!stored) {
    (void)verify_password(password, dummy_hash());
    return false;
  }
  return verify_password(password, *stored);
}

}  // namespace vasmid::accounts
