#pragma once
// Salted password hashes: "pbkdf2$<iterations>$<salt base64>$<key base64>",
// PBKDF2-HMAC-SHA256 with a 32-byte key.

#include <optional>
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

// A hash text at ITERATIONS with a random salt and a random key, drawn once per
// process and without a derivation. No password is known to match it, and none
// needs to: a check against it costs what a check against a real hash costs.
const std::string& dummy_hash();

// The password check of a login, once the stored hash has been looked up; pure,
// for any thread. Without a stored hash, or with a text that verify_password
// cannot derive against, it verifies against dummy_hash() and gives false, so
// an unknown name costs one derivation at ITERATIONS, as a wrong password
// does; a stored hash costs the count written in it.
bool check_password(std::string_view password, const std::optional<std::string>& stored);

}  // namespace vasmid::accounts
