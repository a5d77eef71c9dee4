#pragma once
// Recovery codes: single-use stand-ins for a lost authenticator. Only their
// SHA-256 hashes are stored.

#include <string>
#include <string_view>
#include <vector>

namespace vasmid::accounts::totp {

// Lower-case letters without i, l and o, then the digits 2 to 9: 31 characters.
inline constexpr std::string_view alphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// n codes "xxxxx-xxxxx" from the alphabet; none for n <= 0.
std::vector<std::string> new_recovery_codes(int n = 10);

// SHA-256 hex of the code with white space stripped at both ends, lower-cased
// and every U+0020 removed. The hyphen is hashed with the rest.
std::string hash_recovery(std::string_view code);

}  // namespace vasmid::accounts::totp
