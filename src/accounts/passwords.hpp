#pragma once
// Salted password hashes: "pbkdf2$<iterations>$<salt base64>$<key base64>",
// PBKDF2-HMAC-SHA256 with a 32-byte key.

#include <string>
#include <string_view>

namespace vasmid::accounts {

inline constexpr int ITERATIONS = 240000;

// An empty salt draws 16 fresh bytes, so two hashes of one password differ.
std::string hash_password(std::string_view password, std::string_view salt = {});

// Never throws: every malformed text gives false. The count is taken from the
// text, so hashes of another iteration count verify too; the scheme word is
// not examined.
bool verify_password(std::string_view password, std::string_view stored) noexcept;

}  // namespace vasmid::accounts
