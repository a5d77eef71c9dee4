#include "accounts/recovery.hpp"

#include "accounts/crypto.hpp"
#include "json/convert.hpp"

namespace vasmid::accounts::totp {

std::vector<std::string> new_recovery_codes(int n) {
  std::vector<std::string> codes;
  if (n <= 0) return codes;
  codes.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string code;
    for (int k = 0; k < 11; ++k) code += k == 5 ? '-' : alphabet[random_below(alphabet.size())];
    codes.push_back(std::move(code));
  }
  return codes;
}

std::string hash_recovery(std::string_view code) {
  // KELVIN SIGN is the one character outside ASCII whose lower case is ASCII
  // ("k"). Every other one lower-cases to text outside ASCII, which no stored
  // hash (always of an ASCII code) can match, so it is hashed as it stands.
  // Bytewise is exact: no byte of a multi-byte character is ASCII, and the
  // sign's lead byte never continues another character.
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  const std::string_view trimmed = json::strip_space(code);
  std::string normal;
  normal.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c == ' ') continue;  // dropped wherever it stands
    if (c >= 'A' && c <= 'Z') {
      normal += static_cast<char>(c - 'A' + 'a');
    } else if (trimmed.substr(i, kKelvin.size()) == kKelvin) {
      normal += 'k';
      i += kKelvin.size() - 1;
    } else {
      normal += c;
    }
  }
  return sha256_hex(normal);
}

}  // namespace vasmid::accounts::totp
